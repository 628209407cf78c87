#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "elevation/platform/IProcessPlatform.h"

namespace vyx::services::platform {

struct SessionInfo {
    std::string id;
    uint32_t uid = 0;
    bool active = false;
};

// Where the desktop sessions of the machine come from.
class ISessionSource {
public:
    virtual ~ISessionSource() = default;
    virtual std::vector<SessionInfo> sessions() = 0;
};

// logind's sessions, or the login records when logind knows none.
std::unique_ptr<ISessionSource> makeSystemSessionSource();

// The user of the first active session, with the groups of its passwd entry; null when none.
std::shared_ptr<const process::platform::Credentials> obtainActiveUserCredentials(ISessionSource& source);

// The user's passwd entry: what a loaded profile stands for here.
struct UserProfile {
    std::string userName;
    std::string home;
    std::string shell;
};
std::shared_ptr<const UserProfile> loadUserProfile(const process::platform::Credentials& user);

// The environment a fresh login of the user gets, built from the profile alone.
std::shared_ptr<const std::vector<std::string>>
createUserEnvironment(const process::platform::Credentials& user, const UserProfile& profile);

} // namespace vyx::services::platform
