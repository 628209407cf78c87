#pragma once

// The consent window of the crash reporter: asks whether the report may be sent, offers to leave
// or to restart the background service, and acts on the choice.

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QString>

#include "crashreporter/IFlow.h"
#include "ui/windowing/IWindowDelegate.h"

class QQuickView;

namespace vyx::apps {

// Published to the page as "FlowInterface". The page writes the consent into `sendCrashReport` and
// emits exitClicked or restartAppClicked; the native side never emits those two.
class FlowInterface : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString stage READ stage WRITE setStage NOTIFY stageChanged)
    Q_PROPERTY(
        bool sendCrashReport READ sendCrashReport WRITE setSendCrashReport NOTIFY sendCrashReportChanged)

public:
    QString stage() const { return mStage; }
    void setStage(const QString& stage);
    bool sendCrashReport() const { return mSendCrashReport; }
    void setSendCrashReport(bool send);

signals:
    void stageChanged();
    void sendCrashReportChanged();
    void exitClicked();
    void restartAppClicked();

private:
    QString mStage;
    bool mSendCrashReport = false;
};

// What the window factory builds the consent window from.
class FlowViewDelegate : public services::windowing::WindowDelegateBase {
public:
    FlowViewDelegate(const QString& stage, FlowInterface* flowInterface);

    void configureBindingsPreCreation(services::windowing::IQmlView& view) override;
    void configureBindingsPostCreation(services::windowing::IQmlView&) override {}

private:
    FlowInterface* mFlowInterface; // observed: the flow owns it and outlives the window
    QQuickView* mQuickView = nullptr;
};

class MainFlow : public foundation::flows::IFlow {
public:
    MainFlow();
    ~MainFlow() override;

    // Creates and shows the window; false when it could not be created.
    [[nodiscard]] bool init();
    void start() override;

    // For tests: the object the page talks to.
    FlowInterface& flowInterface();

private:
    class Impl;
    std::unique_ptr<Impl> mImpl;
};

// Starts the game client's launch helper with `arguments` as the desktop user.
[[nodiscard]] bool startLaunchHelper(const std::string& arguments);

namespace detail {
// The process-wide once-only guards of the restart and the upload, set again for tests.
void resetFlowGuards();
// Replaces the upload the flow runs on consent (tests); an empty function restores it.
void setUploadHook(std::function<void()> hook);
// Replaces the launch-helper start (tests); an empty function restores it.
void setLaunchHelperHook(std::function<bool(const std::string&)> hook);
} // namespace detail

} // namespace vyx::apps
