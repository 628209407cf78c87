/*
 * Reads the running program's path from the /proc/self/exe link; readlink adds no closing NUL, so
 * its returned length bounds the string.
 */
#include <limits.h>
#include <unistd.h>

#include "foundation/strings/StringUtils.h"

namespace vyx::foundation {

std::string getExecutablePath() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) {
        return std::string();
    }
    return std::string(buffer, static_cast<size_t>(n));
}

} // namespace vyx::foundation
