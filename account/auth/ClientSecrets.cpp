/*
 * Looks up the client secret by environment name in a table filled from the settings on first use.
 * The table then stays fixed for the life of the process, while the environment is worked out anew
 * at each call.
 */
#include "account/auth/ClientSecrets.h"

#include <unordered_map>

#include "foundation/datastore/DataStore.h"
#include "foundation/strings/StringUtils.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::auth {

namespace {

// These must be lower case, because the lookup lower-cases the current name: "Production" finds
// "production".
constexpr const char* kEnvironments[] = {"production", "preview", "integration", "dev", "load"};

const std::unordered_map<std::string, std::string>& secretTable() {
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> secrets;
        const auto* config = services::settings::gConfigSystem;
        for (const char* environment : kEnvironments) {
            // Without a config system at the first call, the empty secrets stored here remain.
            secrets[environment] = config != nullptr
                                       ? config->get(std::string("app.clientSecret.") + environment, "")
                                       : std::string();
        }
        return secrets;
    }();
    return table;
}

// The data store's environment wins over the setting, which counts only when the store is absent
// or its name is empty.
std::string currentEnvironment() {
    if (const auto* store = foundation::gDataStore) {
        const std::string name = store->environment();
        if (!name.empty()) {
            return name;
        }
    }
    const auto* config = services::settings::gConfigSystem;
    return config != nullptr ? config->get("app.environment", "production") : std::string("production");
}

} // namespace

std::string clientSecretForCurrentEnvironment() {
    const auto& table = secretTable();
    const auto it = table.find(foundation::toLower(currentEnvironment()));
    return it != table.end() ? it->second : std::string();
}

} // namespace vyx::auth
