/*
 * Passes suspend and resume notices from the system notifier to registered listeners. The notifier
 * is given an id as context, not a pointer, and the callback looks the listener up by it, so a
 * notice arriving after removal finds no entry instead of freed memory. One mutex guards the table
 * and the id counter, and listeners are called after it is released.
 */
#include "shell/platform/PowerEvents.h"

#include <mutex>
#include <unordered_map>

#include "foundation/logging/Log.h"
#include "shell/platform/PowerNotifier.h"

namespace vyx::services::platform {

namespace {

struct Registration {
    void* handle = nullptr;
    PowerListener listener;
};

struct PowerRegistry {
    std::mutex mutex;
    uint64_t nextId = 1;
    std::unordered_map<uint64_t, Registration> entries;
    // Stands in when an id is not found: calling an empty std::function would throw.
    PowerListener defaultListener = [](PowerStateChangeEvent) {};
};

PowerRegistry& registry() {
    static PowerRegistry instance;
    return instance;
}

// Created with the other statics before main, so the first registration finds it ready.
[[maybe_unused]] PowerRegistry& gRegistryAtStart = registry();

} // namespace

uint64_t registerPowerNotifications(PowerListener listener) {
    PowerRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const uint64_t id = r.nextId++;
    // Subscribed with the lock held, so a notice on another thread waits until the entry below is
    // stored.
    void* handle = subscribeSuspendResume(&handleSuspendResumeNotification,
                                          reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    r.entries[id] = Registration{handle, std::move(listener)};
    return id;
}

void unregisterPowerNotifications(uint64_t id) {
    void* handle = nullptr;
    PowerRegistry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.entries.find(id);
        if (it == r.entries.end()) {
            return;
        }
        handle = it->second.handle;
        r.entries.erase(it);
    }
    // Outside the lock: stopping waits for the notifier's thread, which may be inside a
    // callback that takes the lock.
    unsubscribeSuspendResume(handle);
}

unsigned long handleSuspendResumeNotification(void* context, unsigned long type, void* /*setting*/) {
    PowerRegistry& r = registry();
    // A copy, so it stays valid if the entry is erased before the call.
    PowerListener listener;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        listener = r.defaultListener;
        auto it = r.entries.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
        if (it != r.entries.end()) {
            listener = it->second.listener;
        }
    }
    switch (type) {
    case kPowerSuspending:
        VYX_LOG_INFO("System suspend detected");
        listener(Suspend);
        break;
    case kPowerResumeAutomatic:
        VYX_LOG_INFO("System resume detected");
        listener(Resume);
        break;
    // kPowerResumeUserPresent (7) ends here too: it is logged and reaches no listener.
    default:
        VYX_LOG_INFO("Received unhandled suspend/resume event.  type[{}]", type);
        break;
    }
    return 0;
}

} // namespace vyx::services::platform
