/*
 * Answers version queries from literals and the environment name from the configuration store; 12,
 * 0, 28 and 4799 recur across the fields and must change together.
 */
#include "shell/app/VersionInfo.h"

#include "shell/config/ConfigSystem.h"

namespace vyx::apps {

VersionInfo getVersionInfo() {
    return VersionInfo{"12.0.28.4799", "12.0.28-4799-e75341f91", 12000028, 12, 0, 28, 4799, "e75341f91"};
}

std::string environmentName() {
    const services::settings::ConfigSystem* store = services::settings::gConfigSystem;
    return store != nullptr ? store->get("app.environment", "") : std::string();
}

} // namespace vyx::apps
