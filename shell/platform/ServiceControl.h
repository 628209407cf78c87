#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vyx::apps {
enum class BgServiceStatus : int;
}

namespace vyx::services::platform {

enum ServiceState : int {
    Unknown = 0,
    ContinuePending = 1,
    PausePending = 2,
    Paused = 3,
    Running = 4,
    StartPending = 5,
    StopPending = 6,
    Stopped = 7,
};

// Access rights asked for when opening; kept for the callers' intent, the system side may
// grant more or less.
constexpr uint32_t kManagerEnumerateService = 0x0004;
constexpr uint32_t kServiceQueryStatus = 0x0004;
constexpr uint32_t kServiceStart = 0x0010;

// One service of the system's service manager, opened for one operation.
class Win32Service {
public:
    static constexpr int kOpenFailed = 0;
    static constexpr int kOpened = 1;
    static constexpr int kNotInstalled = 2;

    explicit Win32Service(const std::string& name);
    ~Win32Service();
    Win32Service(const Win32Service&) = delete;
    Win32Service& operator=(const Win32Service&) = delete;

    int open(uint32_t managerAccess, uint32_t serviceAccess);
    ServiceState getState(uint32_t* waitHint = nullptr);
    bool startService(const std::vector<std::string>& arguments);
    bool waitForState(ServiceState desired, int timeoutMs, ServiceState pending);

    const std::string& name() const { return mName; }
    // The system's text for the last failure of this object.
    std::string lastErrorText() const;

    struct Impl;

private:
    std::string mName;
    std::unique_ptr<Impl> mImpl;
};

class ServiceControlManager {
public:
    static bool startService(const std::string& name, const std::vector<std::string>& arguments,
                             int timeoutMs);
};

// False when the manager or the service could not be opened for a reason other than a missing
// registration; `status` is written only on success.
bool queryServiceState(const std::string& name, apps::BgServiceStatus& status);

namespace detail {
// The waits of the service operations; tests replace them so that no real time passes.
struct ServiceWaits {
    std::function<void(uint32_t milliseconds)> sleep;
    std::function<int64_t()> nowMs; // monotonic
};
void setServiceWaits(ServiceWaits waits); // empty members restore the real ones
void serviceSleep(uint32_t milliseconds);
int64_t serviceNowMs();
// The pause between two queries while waiting: a tenth of the service's wait hint, 1 to 2 s.
uint32_t waitStepMs(uint32_t waitHintMs);
} // namespace detail

} // namespace vyx::services::platform
