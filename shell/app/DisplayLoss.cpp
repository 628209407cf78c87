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

#include "foundation/logging/Log.h"

namespace vyx::apps {

namespace {

// Set on the main thread before the event loop runs; read by whoever ends the program.
std::function<void()> gStopServers;
int gExitCode = 0;
std::atomic<bool> gEnding{false};
QtMessageHandler gPreviousQtHandler = nullptr;
XIOErrorHandler gPreviousIoHandler = nullptr;
bool gInstalled = false;

// What Qt's platform plugin says on the main thread right before it calls exit(1).
constexpr char kQtConnectionBroke[] = "The X11 connection broke";

bool onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

[[noreturn]] void endProgram() {
    // A second caller (a Qt warning or an X error while the servers stop) only ends sooner.
    if (!gEnding.exchange(true)) {
        VYX_LOG_WARN("The connection to the display was lost; shutting down");
        if (gStopServers) {
            gStopServers();
        }
        VYX_LOG_INFO("Servers stopped; the program ends with {}", gExitCode);
    }
    if (gLogger != nullptr) {
        gLogger->flush();
    }
    std::fflush(nullptr);
    // exit() would run the destructors of state that the web engine's and the window system's
    // threads may still be using.
    _exit(gExitCode);
}

// Another thread met the broken connection: the main thread ends the program, this thread waits
// for that without returning into Xlib (which would exit). Bounded: should the main thread never
// get to it, this thread ends the program itself.
[[noreturn]] void handToMainThread() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [] { endProgram(); }, Qt::QueuedConnection);
    }
    for (int i = 0; i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    endProgram();
}

int onXIoError(Display*) {
    if (onMainThread()) {
        endProgram();
    }
    handToMainThread();
}

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (gPreviousQtHandler != nullptr) {
        gPreviousQtHandler(type, context, message);
    }
    if (type == QtWarningMsg && message.startsWith(QLatin1String(kQtConnectionBroke)) && onMainThread()) {
        endProgram();
    }
}

} // namespace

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
    qInstallMessageHandler(gPreviousQtHandler);
    XSetIOErrorHandler(gPreviousIoHandler);
    gPreviousQtHandler = nullptr;
    gPreviousIoHandler = nullptr;
    gStopServers = nullptr;
}

} // namespace vyx::apps
