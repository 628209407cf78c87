#pragma once

#include <cstdint>
#include <string>

namespace vyx::apps {

// The compiled-in version record, the same in every program.
struct VersionInfo {
    const char* version;     // major.minor.patch.build
    const char* fullVersion; // major.minor.patch-build-commit
    int32_t versionCode;
    int32_t major;
    int32_t minor;
    int32_t patch;
    int32_t build;
    const char* commit;
};

VersionInfo getVersionInfo();

// The value of "app.environment" (empty when unset or without a configuration store).
std::string environmentName();

} // namespace vyx::apps
