#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/environment/Environment.h"

namespace vyx::services::gameManagement {

struct EnvironmentData {
    std::string authToken;
    std::string authCode;
    std::string launchCode;
    std::string rtpLaunchCode;
    std::string contentId;
    std::string connectionId;
    std::string sessionKey;
    std::string gameLocale;
    std::string launchEnvironment;
    std::string launchUserId;
    bool offlineMode = false;
};

struct LaunchVariable {
    std::string name;
    std::function<bool(const EnvironmentData&, std::string& value)> provider;
};

// The variables a launched game receives, in table order.
const std::vector<LaunchVariable>& launchVariables();

// Fills `environment` with the launch variables merged over `variables`; false when a required
// value is missing (text untouched) or the result is too long.
bool prepareLaunchEnvironment(const EnvironmentData& data, vyx::foundation::EnvironmentMap variables,
                              std::string& environment);

} // namespace vyx::services::gameManagement
