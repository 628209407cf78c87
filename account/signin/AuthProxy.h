#pragma once

#include <string>

#include <QObject>
#include <QString>

#include "ui/jsinterop/IProxy.h"

namespace vyx::components::auth {

// The object the identity service's pages see as "authenticationJsHelper": they call it when the
// sign-in succeeds or fails, when the sign-out is done, and at the steps of their first-run flow.
class AuthProxy : public QObject, public services::jsinterop::IProxy {
    Q_OBJECT
    Q_PROPERTY(bool online READ online NOTIFY onlineChanged)
    Q_PROPERTY(QString currentEnvironment READ currentEnvironment NOTIFY currentEnvironmentChanged)
    Q_PROPERTY(bool showAgeUpFlow READ showAgeUpFlow WRITE setShowAgeUpFlow NOTIFY showAgeUpFlowChanged)
public:
    static constexpr const char* kName = "authenticationJsHelper";

    using QObject::QObject;
    std::string name() const override { return kName; }

    bool online() const { return true; }
    QString currentEnvironment() const { return QStringLiteral("production"); }
    bool showAgeUpFlow() const { return false; }
    void setShowAgeUpFlow(bool) {}

    Q_INVOKABLE void onLoginSuccess(const QString& successUrl);
    Q_INVOKABLE void onAuthenticationError(const QString& error, const QString& cids);
    Q_INVOKABLE void onLogoutSuccess();
    Q_INVOKABLE void onNuxBegin(const QString& step);
    Q_INVOKABLE void onNuxCancel(const QString& step);
    Q_INVOKABLE void onNuxEnd(const QString& step);

signals:
    void loginSuccess(const QString& successUrl);
    void loginError(const QString& error, const QString& cids);
    void logoutSuccess();
    void onlineChanged();
    void currentEnvironmentChanged();
    void showAgeUpFlowChanged();
};

} // namespace vyx::components::auth
