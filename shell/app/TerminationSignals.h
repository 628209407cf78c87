#pragma once

class QCoreApplication;

namespace vyx::apps {

// SIGTERM and SIGINT end the application's event loop with 0, so that shutdown runs in order. A
// signal that arrives before the loop runs ends it as soon as it starts.
void quitOnTerminationSignals(QCoreApplication& app);

// Gives both signals their default action back. The descriptors the handler writes to stay open.
void restoreTerminationSignals();

} // namespace vyx::apps
