#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <QNetworkCookie>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include "base/thread/ThreadAnnotations.h"
#include "foundation/kvps/KVPs.h"
#include "online/webprofile/ICookieJar.h"
#include "online/webprofile/RememberedCookie.h"

class QQuickWebEngineProfile;

namespace vyx::services::qtUtils {

// Follows a web profile's cookie store: the cookies named in "browser.sessionPersistentCookies"
// are copied into the user's settings, and the identity service's remember-me cookie
// ("browser.rememberMeCookie") is kept in "cookie.ini", tied to this Linux user and machine, and put back
// into the store when a profile is attached. Cookie values are never logged.
class CookieJar : public QObject, public ICookieJar {
    Q_OBJECT
    Q_INTERFACES(vyx::services::qtUtils::ICookieJar)
public:
    CookieJar() = default;
    ~CookieJar() override = default;

    // UI thread. Nothing happens while a profile attached earlier is still alive.
    void attachProfile(QPointer<QQuickWebEngineProfile> profile) VEY_EXCLUDES(mMutex);
    // Any thread.
    void save() override VEY_EXCLUDES(mMutex);
    void clear() override VEY_EXCLUDES(mMutex);
    // Disconnects every signal connection of the jar; the profile pointer is kept.
    void disconnectAll();

    // UI thread: a request of a profile went out (from the request interceptor).
    void onProfileRequest();

    // Tests stand in for another user or machine; the real ones otherwise. Before attachProfile.
    void setLocalIdentity(const LocalIdentity& identity);

    // The remember-me file's path; "" when the data folder cannot be found.
    static std::string rememberFilePath();

public slots:
    void onCookieAdded(const QNetworkCookie& cookie) VEY_EXCLUDES(mMutex);

private:
    void putBackRestoredCookies();
    void addRememberMeCookies() VEY_EXCLUDES(mMutex);
    void restoreDeveloperSeeds();

    QPointer<QQuickWebEngineProfile> mProfile;
    Vey::Thread::StdMutex mMutex;
    KVPs mRememberStore VEY_GUARDED_BY(mMutex);
    // Written only by attach, on the UI thread.
    std::optional<LocalIdentity> mIdentity;
    std::string mMachineKey;
    uint64_t mUserKey = 0;
    std::unordered_set<std::string> mPersistedNames;
    std::string mRememberMeName;
    bool mConnected = false;
    bool mRestoreAtFirstRequest = false;
    // The cookies put back at attach, with their addresses; set again at the first request.
    std::vector<std::pair<QNetworkCookie, QUrl>> mRestoredCookies;
};

} // namespace vyx::services::qtUtils
