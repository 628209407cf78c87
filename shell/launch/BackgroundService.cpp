/*
 * Starts the background program, either directly as an executable or through the service manager,
 * and reports the outcome as a BgServiceStartResult. The service path first polls until the state
 * settles or the budget is spent, then decides by that state whether a start is needed.
 * startBgService blocks its thread meanwhile; startBgServiceAsync moves that wait to one queue and
 * posts the answer to another.
 */
#include "shell/launch/BackgroundService.h"

#include <memory>

#include <mutex>
#include <unordered_map>

#include "foundation/logging/Log.h"
#include "foundation/paths/AppFolders.h"
#include "shell/config/ConfigSystem.h"
#include "shell/launch/StartExecutable.h"
#include "shell/platform/ServiceControl.h"

namespace vyx::apps {

namespace platform = services::platform;

namespace {

// A service that stays in transition is queried six times with five sleeps between: the budget
// falls from 5000 by 1000 a round, and the query made at 0 is the last. Only the sleeps are
// counted, not the time the queries take.
constexpr int kPollBudgetMs = 5000;
constexpr uint32_t kPollStepMs = 1000;
constexpr int kStartTimeoutMs = 15000;

// The four pending states share Transitioning, the one status that keeps pollServiceStatus
// waiting. NotInstalled has no row, so bgServiceStatusFor never returns it.
const std::unordered_map<int, BgServiceStatus>& statusTable() {
    static const std::unordered_map<int, BgServiceStatus> table = {
        {platform::Unknown, BgServiceStatus::Unknown},
        {platform::Stopped, BgServiceStatus::Stopped},
        {platform::Running, BgServiceStatus::Running},
        {platform::Paused, BgServiceStatus::Paused},
        {platform::ContinuePending, BgServiceStatus::Transitioning},
        {platform::PausePending, BgServiceStatus::Transitioning},
        {platform::StartPending, BgServiceStatus::Transitioning},
        {platform::StopPending, BgServiceStatus::Transitioning},
    };
    return table;
}

// Without a config object the answer is false and the service path is taken.
bool runAsExecutable() {
    services::settings::ConfigSystem* config = services::settings::gConfigSystem;
    return config != nullptr && config->getBool("app.runBgsAsExe", false);
}

} // namespace

BgServiceStatus bgServiceStatusFor(int serviceState) {
    const auto& table = statusTable();
    auto it = table.find(serviceState);
    return it != table.end() ? it->second : BgServiceStatus::Unknown;
}

BgServiceStatus pollServiceStatus(const std::string& name) {
    int remaining = kPollBudgetMs;
    BgServiceStatus status = BgServiceStatus::Unknown;
    for (;;) {
        // A failed query ends the poll at once with the status as it then stands, which is Unknown
        // if the first query fails without setting it.
        if (!platform::queryServiceState(name, status)) {
            return status;
        }
        if (status != BgServiceStatus::Transitioning || remaining < 1) {
            return status;
        }
        // True in the first round only, so a long wait is logged once.
        if (remaining == kPollBudgetMs) {
            VYX_LOG_DEBUG("Launcher: detected service is in between states - waiting for the transition to "
                          "complete");
        }
        platform::detail::serviceSleep(kPollStepMs);
        remaining -= static_cast<int>(kPollStepMs);
    }
}

BgServiceStartResult startBgService() {
    if (runAsExecutable()) {
        VYX_LOG_DEBUG("Launcher: starting background service as executable");
        const std::string folder = foundation::getAppDirectoryFor(kBgServiceExe);
        return startExecutable(folder, kBgServiceExe, "--runasexe", false)
                   ? BgServiceStartResult::Started
                   : BgServiceStartResult::ExecutableStartFailed;
    }
    // Only the executable path skips this poll; here a pending start or stop gets time to finish
    // before the state is judged.
    switch (pollServiceStatus(kBgServiceName)) {
    case BgServiceStatus::NotInstalled:
        VYX_LOG_DEBUG("Launcher: service not installed");
        return BgServiceStartResult::NotInstalled;
    case BgServiceStatus::Stopped:
    case BgServiceStatus::Paused:
        VYX_LOG_DEBUG("Launcher: detected service paused/stopped");
        return platform::ServiceControlManager::startService(kBgServiceName, {}, kStartTimeoutMs)
                   ? BgServiceStartResult::Started
                   : BgServiceStartResult::ServiceStartFailed;
    case BgServiceStatus::Running:
        VYX_LOG_DEBUG("Launcher: detected service already running");
        return BgServiceStartResult::Started;
    case BgServiceStatus::Transitioning:
        VYX_LOG_DEBUG("Launcher: service never completed state transition");
        return BgServiceStartResult::TransitionIncomplete;
    default:
        return BgServiceStartResult::StatusUnknown;
    }
}

void startBgServiceAsync(foundation::WorkQueueHandle runOn, foundation::WorkQueueHandle replyTo,
                         std::function<void(BgServiceStartResult)> done) {
    // reply is copied into the work posted below, and each call copies its captures again; the
    // shared pointer makes all those copies refer to one callback.
    auto shared = std::make_shared<std::function<void(BgServiceStartResult)>>(std::move(done));
    const auto reply = [replyTo, shared](BgServiceStartResult result) {
        const auto posted = replyTo.post([shared, result]() {
            // Calling an empty std::function would throw, so a caller may pass no callback.
            if (*shared) {
                (*shared)(result);
            }
        });
        // In this case done is not called, and the log line is the only trace of the result.
        if (posted != foundation::PostResult::Posted) {
            VYX_LOG_WARN("Background service start result dropped: the reply queue no longer accepts work");
        }
    };
    if (runOn.post([reply]() { reply(startBgService()); }) != foundation::PostResult::Posted) {
        // Nothing will run the start: say so instead of leaving the caller waiting.
        reply(BgServiceStartResult::StatusUnknown);
    }
}

} // namespace vyx::apps
