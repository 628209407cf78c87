/*
 * Feeds Qt's diagnostics into the process logger and its listeners. Installing puts the handler
 * into Qt and remembers the one found before; Qt then calls it with its messages, which get a
 * logger severity and, with echo on, also go to the remembered handler. The shared state is
 * atomic, since Qt may call the handler from different threads.
 */
#include "foundation/logging/QtMessageBridge.h"

#include <atomic>

#include <QMessageLogContext>
#include <QString>

#include "foundation/logging/Log.h"
#include "foundation/paths/AppFolders.h"

namespace vyx {

namespace {

std::atomic<bool> gEcho{false};
std::atomic<bool> gInstalled{false};
std::atomic<QtMessageHandler> gPrevious{nullptr};

const char* typeName(int type) {
    // Indexed by Qt's own numbering, in which info is 4, after fatal.
    static const char* const names[] = {"DEBUG", "WARNING", "CRITICAL", "FATAL", "INFO"};
    return type >= 0 && type <= 4 ? names[type] : "???";
}

// Warnings and criticals rise no higher than Debug; only a fatal message becomes an Error.
ILogger::Severity severityFor(QtMsgType type) {
    switch (type) {
    case QtWarningMsg:
    case QtCriticalMsg:
    case QtInfoMsg:
        return ILogger::Debug;
    case QtFatalMsg:
        return ILogger::Error;
    default:
        return ILogger::Verbose;
    }
}

} // namespace

void installQtMessageHandler(bool echo) {
    gEcho = echo;
    const QtMessageHandler previous = qInstallMessageHandler(&qtMessageHandler);
    // A second installation keeps the handler found the first time, never ourselves.
    if (!gInstalled.exchange(true)) {
        gPrevious = previous;
    }
}

void uninstallQtMessageHandler() {
    // Null brings back Qt's default handler, not the remembered one.
    qInstallMessageHandler(nullptr);
    gPrevious = nullptr;
    gInstalled = false;
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const char* file = context.file != nullptr ? context.file : "?";
    // A message from a script file counts as debug whatever its type, so a warning from "a/b.js"
    // is logged as Verbose.
    if (foundation::getFileExtension(file) == ".js") {
        type = QtDebugMsg;
    }
    const char* function = context.function != nullptr ? context.function : "?";
    ILogger* logger = gLogger;
    if (logger != nullptr) {
        // The Qt text goes in as an argument of a "{}" format, so a '%' in it is written as is.
        const std::string text = message.toUtf8().toStdString();
        const std::string logMessage = formatLogMessage("[Qt] [{}] file[{}] {}", typeName(type), file, text);
        const ILogger::Severity severity = severityFor(type);
        logger->log(severity, function, logMessage);
        logger->notifyListeners(severity, function, logMessage);
    }
    const QtMessageHandler previous = gPrevious.load();
    if (gEcho.load() && previous != nullptr) {
        previous(type, context, message);
    }
}

} // namespace vyx
