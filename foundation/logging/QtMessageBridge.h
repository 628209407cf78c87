#pragma once

#include <QtGlobal>

class QMessageLogContext;
class QString;

namespace vyx {

// Routes Qt's diagnostics into the log; with `echo` each message also goes to the handler
// that was installed before (Qt's console output by default).
void installQtMessageHandler(bool echo);
void uninstallQtMessageHandler();
void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

} // namespace vyx
