#pragma once

#include <cstdint>
#include <functional>

namespace vyx::services::platform {

enum PowerStateChangeEvent : int {
    Suspend = 0,
    Resume = 1,
};

using PowerListener = std::function<void(PowerStateChangeEvent)>;

// Notification types handed to handleSuspendResumeNotification.
constexpr uint32_t kPowerSuspending = 4;
constexpr uint32_t kPowerResumeAutomatic = 18;
constexpr uint32_t kPowerResumeUserPresent = 7;

// Registers a listener for suspend and resume; ids start at 1 and are never reused.
uint64_t registerPowerNotifications(PowerListener listener);
// Unknown ids, and ids unregistered before, do nothing.
void unregisterPowerNotifications(uint64_t id);
// The callback the system notifier calls with the registration id as its context; returns 0.
unsigned long handleSuspendResumeNotification(void* context, unsigned long type, void* setting);

} // namespace vyx::services::platform
