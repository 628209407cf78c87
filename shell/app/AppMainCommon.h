#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/allocator/ICoreAllocator.h"
#include "base/allocator/MallocAllocator.h"
#include "foundation/core/WorkQueue.h"
#include "foundation/errors/ErrorAccumulator.h"
#include "foundation/util/ListenerList.h"
#include "shell/app/OnlineServices.h"
#include "shell/config/ConfigSystem.h"
#include "shell/config/ResourceBundles.h"
#include "shell/platform/PowerEvents.h"

namespace vyx::services::exception {
class ExceptionSystem;
struct CrashInfo;
} // namespace vyx::services::exception

namespace vyx::services::qtUtils {
class QtTranslatorAdapter;
}

namespace vyx::apps {

using ConfigurationCallback = std::function<void(services::settings::ConfigSystem&)>;

// What a program's main hands to the start-up object.
struct AppMainCommonConfig {
    int argc = 0;
    char** argv = nullptr;
    // The program's own queues, created before the framework's five.
    std::vector<foundation::WorkQueueSpec> workQueues;
    // Replaced by init with the configured counts.
    uint64_t networkThreadCount = 1;
    uint64_t httpWaitThreadCount = 1;
    uint64_t fileSystemThreadCount = 1;
    uint64_t dialogThreadCount = 1;
    uint64_t graphqlThreadCount = 1;
    // Registered after the program's own bundle and "common.rcc.enc".
    std::vector<ResourceBundle> resourceBundles;
    ConfigurationCallback applyDefaultConfigurationFn;
    ConfigurationCallback applyExtendedConfigurationFn;
    std::function<bool()> startupHook;
};

// Start-up and shutdown common to the three programs: construct, init, run, term, destroy, each
// once and in that order on the main thread.
class AppMainCommon {
public:
    using Listener = std::function<void()>;

    explicit AppMainCommon(const AppMainCommonConfig& config);
    ~AppMainCommon();
    AppMainCommon(const AppMainCommon&) = delete;
    AppMainCommon& operator=(const AppMainCommon&) = delete;

    void init();
    void term();
    // Stops telemetry, GraphQL and the HTTP client ahead of term(), which then skips them: for a
    // program that destroys its Qt application object before term(), so that requests still in
    // flight end (aborted, logged) while Qt still delivers events to the network thread.
    void stopOnlineServices();
    // Writes the machine settings whose saves are still queued on the "filesystem" workers, on
    // this thread, and lets no later save start: for a program that ends without term(). Any
    // thread; returns once no write is under way.
    void finishMachineSettingsWrites();

    int32_t addSuspendListener(Listener listener) {
        return mSuspendListeners.addListener(std::move(listener));
    }
    int32_t addResumeListener(Listener listener) { return mResumeListeners.addListener(std::move(listener)); }

    const std::string& appName() const { return mAppName; }
    bool initialized() const { return mInitialized; }
    const AppMainCommonConfig& config() const { return mConfig; }
    // Counts of "network", "http-wait", "filesystem", "dialog", "graphql" as init read them.
    const uint64_t* workerCounts() const { return mWorkerCounts; }

    void onPowerStateChange(services::platform::PowerStateChangeEvent event);

private:
    struct Impl;

    foundation::ListenerList<void()> mSuspendListeners;
    foundation::ListenerList<void()> mResumeListeners;
    foundation::MallocAllocator mAllocator;
    std::string mAppName;
    uint64_t mPowerListenerId = 0;
    AppMainCommonConfig mConfig;
    bool mInitialized = false;
    bool mOnlineStopped = false;
    uint64_t mWorkerCounts[5] = {};
    std::unique_ptr<services::qtUtils::QtTranslatorAdapter> mTranslator;
    std::unique_ptr<Impl> mImpl;
};

extern services::exception::ExceptionSystem* gExceptionSystem;

Vey::Allocator::ICoreAllocator* getDefaultAllocator();
void freeWithDefaultAllocator(void* block);

ErrorThresholds readErrorThresholds(services::settings::ConfigSystem& store);

// The telemetry transport: true when the request is finished with, false to have it retried.
bool sendTelemetryRequest(const std::string& url, TelemetryHeaders headers, std::string body);
bool determineTransportStatus(int status);

void initLanguage();
void termLanguage();

namespace detail {
// Where "machine.ini" is written; empty selects the machine-wide product folder.
void setMachineIniPath(const std::string& path);
std::string machineIniPath();
// Called with the name of each start-up and shutdown step as it begins, for diagnostics.
void setStepObserver(std::function<void(const char* step)> observer);
} // namespace detail

} // namespace vyx::apps
