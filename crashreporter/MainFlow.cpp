/*
 * Shows the consent window and carries out the user's choice. Page signals arrive through
 * FlowInterface, and both buttons as well as an unexpected closing of the window end in
 * finishFlow, which closes the window, restarts the program if asked, uploads if allowed and then
 * quits the event loop. init creates the window and start connects the signals, in that order. The
 * guards at file level are shared by all flows of the process.
 */
#include "crashreporter/MainFlow.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QQmlContext>
#include <QQuickView>

#include "foundation/core/QueuedCall.h"
#include "foundation/logging/Log.h"
#include "foundation/paths/AppFolders.h"
#include "shell/config/ConfigSystem.h"
#include "shell/launch/StartExecutable.h"
#include "ui/windowing/IQmlView.h"
#include "ui/windowing/WindowFactory.h"

namespace vyx::apps {

// The report library's headers do not mix with Qt's keywords; the one call is declared here.
void uploadCrashReport(int dumpAttempts);

namespace {

// Only the main thread touches these; they make the restart and the upload happen once per process.
bool gRestartGuard = true;
bool gUploadGuard = true;
// When set, these take the place of the real upload and the real start of the helper; an empty
// function brings the real ones back.
std::function<void()> gUploadHook;
std::function<bool(const std::string&)> gLaunchHelperHook;

constexpr int kDumpSearchAttempts = 30;
constexpr int kWindowWidth = 594;
constexpr int kWindowHeight = 430;

} // namespace

namespace detail {

void resetFlowGuards() {
    gRestartGuard = true;
    gUploadGuard = true;
}

void setUploadHook(std::function<void()> hook) {
    gUploadHook = std::move(hook);
}

void setLaunchHelperHook(std::function<bool(const std::string&)> hook) {
    gLaunchHelperHook = std::move(hook);
}

} // namespace detail

void FlowInterface::setStage(const QString& stage) {
    // The signal goes out only on a real change, so a page that writes back the value it was just
    // told does not set off another round.
    if (stage == mStage) {
        return;
    }
    mStage = stage;
    emit stageChanged();
}

void FlowInterface::setSendCrashReport(bool send) {
    if (send == mSendCrashReport) {
        return;
    }
    mSendCrashReport = send;
    emit sendCrashReportChanged();
}

FlowViewDelegate::FlowViewDelegate(const QString& stage, FlowInterface* flowInterface)
    : WindowDelegateBase(std::make_unique<services::windowing::QmlWindowConfiguration>()),
      mFlowInterface(flowInterface) {
    // The cast holds because the base class was given a QmlWindowConfiguration just above.
    auto& config = static_cast<services::windowing::QmlWindowConfiguration&>(configuration());
    config.x = 0;
    config.y = 0;
    // Equal minimum and maximum sizes keep the window at a fixed 594 by 430.
    config.minimumWidth = kWindowWidth;
    config.minimumHeight = kWindowHeight;
    config.maximumWidth = kWindowWidth;
    config.maximumHeight = kWindowHeight;
    config.width = -1;
    config.height = -1;
    config.scale = 1.0F;
    config.windowFlags = static_cast<int32_t>(Qt::Window | Qt::FramelessWindowHint);
    config.qmlSource = "qrc:/qml/MainView.qml";
    config.backgroundColor = 0;
    config.title = "ERROR_DIALOG_CRASH_TITLE";
    if (mFlowInterface != nullptr) {
        mFlowInterface->setStage(stage);
    }
}

void FlowViewDelegate::configureBindingsPreCreation(services::windowing::IQmlView& view) {
    mQuickView = view.quickView();
    if (mQuickView == nullptr) {
        return;
    }
    QQmlContext* context = mQuickView->rootContext();
    context->setContextProperty(QStringLiteral("FlowInterface"), mFlowInterface);
    // An unknown location counts as inside the European Union: without a config system or without
    // the setting the value is true, and the box starts cleared. Only a stored false ticks it in
    // advance.
    const bool belongsToEuropeanUnion =
        services::settings::gConfigSystem == nullptr ||
        services::settings::gConfigSystem->getBool("machine.belongsToEuropeanUnion", true);
    VYX_LOG_INFO("Belongs to European Union ? %s", belongsToEuropeanUnion
                                                       ? "yes => clear 'send data' checkbox"
                                                       : "no => check 'send data' checkbox");
    if (mFlowInterface != nullptr) {
        // This flag is the one finishFlow reads. The context property set below is a plain copy of
        // the starting value and does not follow later changes.
        mFlowInterface->setSendCrashReport(!belongsToEuropeanUnion);
    }
    context->setContextProperty(QStringLiteral("sendCrashReport"), QVariant(!belongsToEuropeanUnion));
}

class MainFlow::Impl {
public:
    ~Impl() {
        // The window may report its closing while it is destroyed; the flow is gone by then.
        if (window && closeListenerId != 0) {
            (void)window->closeListeners.removeListener(closeListenerId);
        }
    }

    bool init() {
        // The delegate gets the address of flowInterface, a member of this object, so the pointer
        // stays valid when the delegate moves into the window.
        auto delegate = std::make_unique<FlowViewDelegate>(QString(), &flowInterface);
        // On a repeated init the old window must no longer report to this flow, or replacing it
        // would look like the user leaving. An id of 0 stands for no listener.
        if (window && closeListenerId != 0) {
            (void)window->closeListeners.removeListener(closeListenerId);
            closeListenerId = 0;
        }
        window = services::windowing::createWindow(std::move(delegate),
                                                   services::windowing::WindowAttachments::None);
        if (!window) {
            VYX_LOG_ERROR("CrashReporter main flow: unable to create window");
            return false;
        }
        // A page that closes its own window (or a window closed from outside) means "leave": the
        // flow would otherwise wait with nothing on the screen.
        closeListenerId = window->closeListeners.addListener([this] {
            if (!finishing) {
                // Posted instead of called directly, so that the window's closing notice can
                // return before finishFlow closes the window and perhaps spends a long time
                // uploading. `finishing` is tested again because a button may have ended the flow
                // before the posted call runs.
                foundation::postQueued(&flowInterface, [this] {
                    if (!finishing) {
                        VYX_LOG_INFO("CrashReporter flow: window closed by the page, leaving.");
                        finishFlow();
                    }
                });
            }
        });
        window->showWindow();
        return true;
    }

    // Call it once: each call adds another pair of connections, and one click would then run
    // finishFlow twice. With direct connections the handlers run inside the page's signal, before
    // it returns.
    void start() {
        VYX_LOG_INFO("CrashReporter flow: start() --> setting qt connections.");
        QObject::connect(
            &flowInterface, &FlowInterface::exitClicked, &flowInterface,
            [this] {
                VYX_LOG_INFO("CrashReporter flow: exitClicked()");
                finishFlow();
            },
            Qt::DirectConnection);
        QObject::connect(
            &flowInterface, &FlowInterface::restartAppClicked, &flowInterface,
            [this] {
                VYX_LOG_INFO("CrashReporter flow: restartAppClicked()");
                restartRequested = true;
                finishFlow();
            },
            Qt::DirectConnection);
    }

    void finishFlow() {
        // Set before closeWindow, so that the close listener does not take the flow's own closing
        // for the user leaving.
        finishing = true;
        VYX_LOG_DEBUG("CrashReporter flow: flow finished");
        if (window) {
            (void)window->closeWindow();
        }
        // The restart comes before the upload, since the upload blocks and the user would
        // otherwise wait for it. It does not depend on the consent to send.
        if (restartRequested) {
            restartApp();
        }
        const bool send = flowInterface.sendCrashReport();
        VYX_LOG_INFO("User's selection on sending crash report: [{}]", send ? "YES" : "NO");
        if (send) {
            uploadReport();
        }
        // Posted last, after the blocking upload has returned, so the process does not quit with a
        // report half sent.
        foundation::postQueued(QCoreApplication::instance(), [] { QCoreApplication::quit(); });
    }

    void restartApp() {
        VYX_LOG_INFO("CrashReporter flow: restartApp() called.");
        if (gRestartGuard) {
            // Cleared before the launch, so a failed start is not tried again. The result is
            // ignored, and the upload goes ahead either way.
            gRestartGuard = false;
            (void)startLaunchHelper("-restartBgs");
        }
    }

    void uploadReport() {
        VYX_LOG_INFO("CrashReport flow: upload report");
        if (gUploadGuard) {
            // Cleared before the work begins, so that a second finishFlow cannot send the report
            // again.
            gUploadGuard = false;
            flowInterface.setStage(QStringLiteral("showProgressView"));
            if (gUploadHook) {
                gUploadHook();
            } else {
                uploadCrashReport(kDumpSearchAttempts);
            }
        }
    }

    std::unique_ptr<services::windowing::IWindow> window;
    bool restartRequested = false;
    bool finishing = false;
    int32_t closeListenerId = 0;
    // Declared last and so destroyed first, before the window. That is why the destructor has to
    // take the close listener off beforehand: the listener uses this object.
    FlowInterface flowInterface;
};

MainFlow::MainFlow() : mImpl(std::make_unique<Impl>()) {}

MainFlow::~MainFlow() = default;

bool MainFlow::init() {
    return mImpl->init();
}

void MainFlow::start() {
    mImpl->start();
    VYX_LOG_DEBUG("CrashReporter: main flow start completed");
}

FlowInterface& MainFlow::flowInterface() {
    return mImpl->flowInterface;
}

bool startLaunchHelper(const std::string& arguments) {
    if (gLaunchHelperHook) {
        return gLaunchHelperHook(arguments);
    }
    static const std::string kLaunchHelper = "Tavish.exe";
    return startExecutable(foundation::getAppDirectoryFor(kLaunchHelper), kLaunchHelper, arguments, true);
}

} // namespace vyx::apps
