/*
 * Reads and raises the soft descriptor limit through the system's rlimit calls, and counts open
 * descriptors from /proc. The raise first saves the limit it found, which startingDescriptorLimit
 * later hands out. The other two queries keep no state and ask the system on each call.
 */
#include "online/grpc/DescriptorLimit.h"

#include <atomic>

#include <dirent.h>

namespace vyx::services::ipc {

namespace {

// The limit as the process found it, before raiseDescriptorLimit.
std::atomic<bool> gLimitRaised{false};
rlimit gStartingLimit{};

} // namespace

void raiseDescriptorLimit() {
    // A static initialiser runs once even with concurrent callers; a failed read is not retried.
    static const bool raised = [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return false;
        }
        // Stored before the flag is set, so a thread that sees the flag true reads a complete
        // limit.
        gStartingLimit = limit;
        gLimitRaised = true;
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raisedLimit = limit;
            raisedLimit.rlim_cur = limit.rlim_max;
            (void)setrlimit(RLIMIT_NOFILE, &raisedLimit);
        }
        return true;
    }();
    (void)raised;
}

bool startingDescriptorLimit(rlimit& limit) {
    if (!gLimitRaised.load()) {
        return false;
    }
    limit = gStartingLimit;
    return true;
}

size_t descriptorsInUse() {
    DIR* descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr) {
        return 0;
    }
    size_t count = 0;
    while (const dirent* entry = readdir(descriptors)) {
        // Skips "." and "..": entries ., .., 0, 1, 2, 3 count 4, giving 3.
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(descriptors);
    // Less the one that listed them.
    return count > 0 ? count - 1 : 0;
}

int softDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    // Capped at 2^30 so the cast fits an int; 4096 passes unchanged, unlimited becomes 1073741824.
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 30) ? (1 << 30)
                                                                          : static_cast<int>(limit.rlim_cur);
}

} // namespace vyx::services::ipc
