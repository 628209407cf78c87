/*
 * Resolves the process's own executable link and converts the path into the caller's 16-bit
 * buffer; a failed read or conversion leaves an empty string.
 */
#include "base/stdc/ProcessPath.h"

#include <limits.h>
#include <unistd.h>

#include "base/stdc/StdCString.h"

namespace Vey::StdC {

size_t ReadExecutablePath(char16_t* buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return 0;
    }
    // readlink writes no terminator, so the extra element leaves room for one.
    char path[PATH_MAX + 1];
    const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
    if (length <= 0) {
        buffer[0] = 0;
        return 0;
    }
    path[length] = 0;
    const int32_t units = Strlcpy(buffer, capacity, path, static_cast<size_t>(length));
    if (units < 0) {
        buffer[0] = 0;
        return 0;
    }
    if (static_cast<size_t>(units) >= capacity) {
        return capacity;
    }
    return static_cast<size_t>(units);
}

} // namespace Vey::StdC
