#pragma once

#include <cstdint>

#include "content_control_service.pb.h"

namespace vyx::apps {

// The background service's install status number as the partner's content state.
connect::ContentState toContentState(int32_t installStatus);

bool isInstallable(int32_t state);
bool isInstalling(int32_t state);
bool isInstalled(int32_t state);
bool isLaunchable(int32_t state);

} // namespace vyx::apps
