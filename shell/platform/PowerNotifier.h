#pragma once

#include <cstdint>

namespace vyx::services::platform {

// The system side of power notifications: one subscription per registration, each calling
// `callback(context, type, nullptr)` on a thread of its own with the types of PowerEvents.h.
using PowerNotificationCallback = unsigned long (*)(void* context, unsigned long type, void* setting);

// Null when the system refused the subscription; no notification arrives then.
void* subscribeSuspendResume(PowerNotificationCallback callback, void* context);
// Stops the subscription; no callback runs for it after this returns.
void unsubscribeSuspendResume(void* handle);

} // namespace vyx::services::platform
