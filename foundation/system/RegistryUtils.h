#pragma once

#include <cstdint>
#include <string>

namespace vyx {

// The registry hives this system reads.
enum class RegistryRoot : int32_t {
    None = 0,
    LocalMachine = 1,
    CurrentUser = 2,
};

// Reads text values of the machine's registry store; every failure gives "" and one ERROR line.
// On Linux the store is an INI file, one "[HIVE\sub\key]" section per key, "Name=value" lines,
// that only root (or the reading process's own user) may write.
class RegistryUtils {
public:
    static std::string readString(RegistryRoot root, const std::string& subKey, const std::string& valueName,
                                  bool defaultView);
    static void logError(const std::string& action, const std::string& subKey, const std::string& valueName,
                         uint32_t code);

    // Where the store lives; "" restores the default under the machine data folder.
    static void setStorePath(const std::string& path);
    static std::string storePath();
};

} // namespace vyx
