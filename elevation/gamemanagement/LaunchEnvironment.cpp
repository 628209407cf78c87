/*
 * Builds the environment text for a launched game from a table that pairs variable names with
 * functions reading EnvironmentData. prepareLaunchEnvironment() checks the required fields,
 * removes the table's names from the given variables, adds the current values and serializes the
 * result.
 */
#include "elevation/gamemanagement/LaunchEnvironment.h"

#include "foundation/logging/Log.h"

namespace vyx::services::gameManagement {

namespace {

// Gives the variable even when the field is empty: without a game locale the game still gets
// VeyGameLocale, with no value.
LaunchVariable always(const char* name, std::string EnvironmentData::*field) {
    return {name, [field](const EnvironmentData& d, std::string& v) {
                v = d.*field;
                return true;
            }};
}

// Returning false keeps an empty field out altogether.
LaunchVariable whenSet(const char* name, std::string EnvironmentData::*field) {
    return {name, [field](const EnvironmentData& d, std::string& v) {
                v = d.*field;
                return !v.empty();
            }};
}

const std::vector<LaunchVariable> kLaunchVariables = {
    whenSet("VeyAuthCode", &EnvironmentData::authCode),
    whenSet("VeyLaunchVeyID", &EnvironmentData::launchUserId),
    {"VeyLaunchOfflineMode",
     [](const EnvironmentData& d, std::string& v) {
         v = d.offlineMode ? "true" : "false";
         return true;
     }},
    always("VeyLaunchUserAuthToken", &EnvironmentData::authToken),
    always("VeyGenericAuthToken", &EnvironmentData::authToken),
    always("VeyLaunchCode", &EnvironmentData::launchCode),
    always("VeyRtPLaunchCode", &EnvironmentData::rtpLaunchCode),
    always("ContentId", &EnvironmentData::contentId),
    always("VeyConnectionId", &EnvironmentData::connectionId),
    always("PallackSessionKey", &EnvironmentData::sessionKey),
    always("VeyGameLocale", &EnvironmentData::gameLocale),
    always("VeyLaunchEnv", &EnvironmentData::launchEnvironment),
};

} // namespace

const std::vector<LaunchVariable>& launchVariables() {
    return kLaunchVariables;
}

bool prepareLaunchEnvironment(const EnvironmentData& data, vyx::foundation::EnvironmentMap variables,
                              std::string& environment) {
    // These five fields are required; the others may be empty.
    if (data.authToken.empty() || data.launchCode.empty() || data.contentId.empty() ||
        data.connectionId.empty() || data.sessionKey.empty()) {
        VYX_LOG_ERROR("[GLS] Cannot get environment variable block: invalid input data");
        return false;
    }
    // The names are cleared first, so an optional variable that is unset now keeps no older value:
    // with VeyAuthCode=old in `variables` and an empty authCode, the result has no VeyAuthCode.
    // emplace() would also leave an existing key as it is.
    for (const LaunchVariable& variable : kLaunchVariables) {
        variables.erase(variable.name);
    }
    for (const LaunchVariable& variable : kLaunchVariables) {
        std::string value;
        if (variable.provider(data, value)) {
            variables.emplace(variable.name, std::move(value));
        }
    }
    return vyx::foundation::serializeEnvironment(variables, environment);
}

} // namespace vyx::services::gameManagement
