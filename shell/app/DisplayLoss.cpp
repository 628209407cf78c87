#include "shell/app/DisplayLoss.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <X11/Xlib.h>

#include "foundation/core/QueuedCall.h"
#include "foundation/logging/Log.h"

namespace vyx::apps {

namespace {

// Set, reset and called on the main thread only: the servers and kernels are stopped there or not
// at all.
std::function<void()> gStopServers;
std::atomic<int> gExitCode{0};
std::atomic<bool> gEnding{false};
// Read by the message handler on any thread.
std::atomic<QtMessageHandler> gPreviousQtHandler{nullptr};
XIOErrorHandler gPreviousIoHandler = nullptr;
bool gInstalled = false;

// What Qt's platform plugin says on the main thread right before it calls exit(1).
constexpr char kQtConnectionBroke[] = "The X11 connection broke";

bool onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

[[noreturn]] void endNow() {
    if (gLogger != nullptr) {
        gLogger->flush();
    }
    std::fflush(nullptr);
    // exit() would run the destructors of state that the web engine's and the window system's
    // threads may still be using.
    _exit(gExitCode.load());
}

// Main thread only.
[[noreturn]] void endProgram() {
    // A second caller (a Qt warning or an X error while the servers stop) only ends sooner.
    if (!gEnding.exchange(true)) {
        VYX_LOG_WARN("The connection to the display was lost; shutting down");
        if (gStopServers) {
            gStopServers();
        }
        VYX_LOG_INFO("Servers stopped; the program ends with {}", gExitCode.load());
    }
    endNow();
}

// Another thread met the broken connection: the main thread ends the program, this thread waits
// for that without returning into Xlib (which would exit). Bounded: should the main thread never
// get to it, this thread ends the process without stopping anything, since the kernels and
// servers belong to the main thread.
[[noreturn]] void handToMainThread() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        (void)vyx::foundation::postQueued(app, [] { endProgram(); });
    }
    for (int i = 0; i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!gEnding.exchange(true)) {
        VYX_LOG_WARN("The connection to the display was lost; shutting down");
    }
    VYX_LOG_ERROR("The main thread did not stop the servers in time; the program ends with {}",
                  gExitCode.load());
    endNow();
}

int onXIoError(Display*) {
    if (onMainThread()) {
        endProgram();
    }
    handToMainThread();
}

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (const QtMessageHandler previous = gPreviousQtHandler.load()) {
        previous(type, context, message);
    }
    if (type == QtWarningMsg && message.startsWith(QLatin1String(kQtConnectionBroke)) && onMainThread()) {
        endProgram();
    }
}

} // namespace

bool displayLost() {
    return gEnding.load();
}

void endInOrderOnDisplayLoss(std::function<void()> stopServers, int exitCode) {
    gStopServers = std::move(stopServers);
    gExitCode = exitCode;
    if (gInstalled) {
        return;
    }
    gInstalled = true;
    // Set after the application object made its own (Qt's hands over to Xlib's default, which exits).
    gPreviousIoHandler = XSetIOErrorHandler(&onXIoError);
    gPreviousQtHandler = qInstallMessageHandler(&onQtMessage);
}

void restoreDisplayLossHandling() {
    if (!gInstalled) {
        return;
    }
    gInstalled = false;
    qInstallMessageHandler(gPreviousQtHandler.exchange(nullptr));
    XSetIOErrorHandler(gPreviousIoHandler);
    gPreviousIoHandler = nullptr;
    gStopServers = nullptr;
}

} // namespace vyx::apps
