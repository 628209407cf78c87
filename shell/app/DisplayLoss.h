#pragma once

#include <functional>

namespace vyx::apps {

// When the X display goes away, Qt's platform plugin and Xlib end the process with exit(1) from
// whichever thread notices first, while the web engine's and gRPC's threads still run: exit-time
// destructors then free state those threads use. Instead, the first to notice hands the ending to
// the main thread, which logs one WARN line, runs `stopServers` and ends the process with
// `exitCode` without exit-time destructors.
// Called on the main thread once the application object exists. Should the main thread not get to
// it within 30 s, the thread that noticed ends the process without stopping anything.
void endInOrderOnDisplayLoss(std::function<void()> stopServers, int exitCode);
// Puts back the handlers found by endInOrderOnDisplayLoss; on the main thread, before the
// application object is deleted.
void restoreDisplayLossHandling();
// Whether the program is ending because the display went away: windows are then left to the
// process's end, since destroying one waits for threads that the broken connection stopped.
bool displayLost();

} // namespace vyx::apps
