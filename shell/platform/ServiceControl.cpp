/*
 * Holds the service operations that do not depend on the system's service manager: waiting for a
 * state, starting a service and reading its status. ServiceControlManager::startService opens a
 * Win32Service, requires it to be stopped, starts it and polls through waitForState until it runs.
 * The polling takes its time and its pauses from gWaits, a process-wide pair of replaceable
 * functions guarded by a mutex.
 */
#include "shell/platform/ServiceControl.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/logging/Log.h"
#include "shell/launch/BackgroundService.h"

namespace vyx::services::platform {

namespace detail {

namespace {
std::mutex gWaitsMutex;
ServiceWaits gWaits;
} // namespace

void setServiceWaits(ServiceWaits waits) {
    std::lock_guard<std::mutex> lock(gWaitsMutex);
    gWaits = std::move(waits);
}

void serviceSleep(uint32_t milliseconds) {
    // The function is copied out and called after the lock is released; otherwise a long sleep
    // would block serviceNowMs and setServiceWaits in other threads.
    std::function<void(uint32_t)> sleep;
    {
        std::lock_guard<std::mutex> lock(gWaitsMutex);
        sleep = gWaits.sleep;
    }
    if (sleep) {
        sleep(milliseconds);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

int64_t serviceNowMs() {
    std::function<int64_t()> now;
    {
        std::lock_guard<std::mutex> lock(gWaitsMutex);
        now = gWaits.nowMs;
    }
    if (now) {
        return now();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A hint of 15000 gives 1500; 0 is raised to 1000 and 60000 is cut to 2000.
uint32_t waitStepMs(uint32_t waitHintMs) {
    return std::clamp<uint32_t>(waitHintMs / 10, 1000, 2000);
}

} // namespace detail

// The deadline is checked only after a pause, so even a timeout of 0 gets one query. With a
// timeout of 2500 and no hint, queries fall at about 0, 1000 and 2000 ms, and the wait fails at
// about 3000.
bool Win32Service::waitForState(ServiceState desired, int timeoutMs, ServiceState pending) {
    const int64_t deadline = detail::serviceNowMs() + timeoutMs;
    for (;;) {
        uint32_t hint = 0;
        const ServiceState state = getState(&hint);
        if (state == desired) {
            return true;
        }
        if (state == Unknown) {
            VYX_LOG_ERROR("Unable to re-query service status. Service: '%s' (%s)", mName.c_str(),
                          lastErrorText().c_str());
            return false;
        }
        // Passing Unknown as `pending` switches this check off; otherwise a state that is neither
        // the desired nor the pending one ends the wait early.
        if (pending != Unknown && state != pending) {
            VYX_LOG_ERROR("Service is in unexpected state: '%s'", mName.c_str());
            return false;
        }
        VYX_LOG_INFO("Waiting for service...");
        detail::serviceSleep(detail::waitStepMs(hint));
        if (detail::serviceNowMs() >= deadline) {
            VYX_LOG_ERROR("Timed out while waiting for the service to reach state [%d]. Service: '%s'",
                          static_cast<int>(desired), mName.c_str());
            return false;
        }
    }
}

bool ServiceControlManager::startService(const std::string& name, const std::vector<std::string>& arguments,
                                         int timeoutMs) {
    VYX_LOG_INFO("Starting service '%s'...", name.c_str());
    Win32Service service(name);
    const int opened = service.open(kManagerEnumerateService, kServiceQueryStatus | kServiceStart);
    if (opened == Win32Service::kNotInstalled) {
        VYX_LOG_INFO("'%s' not registered in SCM database.", name.c_str());
        return false;
    }
    if (opened != Win32Service::kOpened) {
        return false;
    }
    // A service that already runs, or whose state cannot be read, counts as a failed start here.
    if (service.getState() != Stopped) {
        VYX_LOG_ERROR("Service is not ready to start. Service: '%s'", name.c_str());
        return false;
    }
    if (!service.startService(arguments)) {
        return false;
    }
    const bool ok = service.waitForState(Running, timeoutMs, StartPending);
    if (ok) {
        VYX_LOG_INFO("Service started successfully: '%s'", name.c_str());
    }
    return ok;
}

bool queryServiceState(const std::string& name, apps::BgServiceStatus& status) {
    Win32Service service(name);
    switch (service.open(kManagerEnumerateService, kServiceQueryStatus)) {
    case Win32Service::kNotInstalled:
        status = apps::BgServiceStatus::NotInstalled;
        return true;
    case Win32Service::kOpened:
        // Only a failed open gives false. A state query that fails after it yields Unknown, which
        // is mapped like the other states.
        status = apps::bgServiceStatusFor(service.getState());
        return true;
    default:
        return false;
    }
}

} // namespace vyx::services::platform
