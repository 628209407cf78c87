#pragma once

#include <memory>

#include "shell/app/OnlineServices.h"

namespace vyx::services {

// The online services as the start-up object uses them: telemetry manager, HTTP client and
// GraphQL. A program installs it with vyx::apps::setOnlineServices before it starts up.
std::unique_ptr<vyx::apps::IOnlineServices> makeOnlineServices();

} // namespace vyx::services
