#pragma once

#include <functional>
#include <string>

#include "foundation/core/WorkQueue.h"

namespace vyx::apps {

enum class BgServiceStatus : int {
    Unknown = 0,
    NotInstalled = 1,
    Stopped = 2,
    Running = 3,
    Paused = 4,
    Transitioning = 5,
};

enum class BgServiceStartResult : int {
    Started = 0,
    ExecutableStartFailed = 1,
    NotInstalled = 2,
    ServiceStartFailed = 3,
    TransitionIncomplete = 4,
    StatusUnknown = 5,
};

// Name of the game client's background service and of its executable.
constexpr const char* kBgServiceName = "Brevik";
constexpr const char* kBgServiceExe = "Brevik.exe";

// Blocks for the status poll (up to about 5 s) plus the start time-out (15 s).
BgServiceStartResult startBgService();
BgServiceStatus pollServiceStatus(const std::string& name);
// The fixed mapping from the service manager's state to the launcher's status.
BgServiceStatus bgServiceStatusFor(int serviceState);

// Runs startBgService on a worker of `runOn` and posts `done` with its result to `replyTo`, so
// a kernel thread never blocks on it and its Inboxes keep being dispatched meanwhile.
void startBgServiceAsync(foundation::WorkQueueHandle runOn, foundation::WorkQueueHandle replyTo,
                         std::function<void(BgServiceStartResult)> done);

} // namespace vyx::apps
