/*
 * Translates install status numbers into the partner's content states and sorts those states into
 * overlapping groups. The two range tests depend on the numeric order of the generated enum.
 */
#include "connect/status/ContentState.h"

namespace vyx::apps {

connect::ContentState toContentState(int32_t installStatus) {
    switch (installStatus) {
    case 0:
        return connect::STATE_NOT_INSTALLED;
    case 1:
        return connect::STATE_INSTALL_QUEUED;
    case 2:
        return connect::STATE_INSTALL_ACTIVE;
    case 3:
        return connect::STATE_INSTALL_PAUSED;
    case 4:
        return connect::STATE_INSTALL_CANCELLING;
    case 5:
        return connect::STATE_READY;
    // A number outside 0 to 5 is reported as unknown, not as an error.
    default:
        return connect::STATE_UNKNOWN;
    }
}

// The groups are not exclusive: STATE_PATCH_PENDING_MANDATORY passes this test, isInstalled and
// isLaunchable.
bool isInstallable(int32_t state) {
    return state == connect::STATE_NOT_INSTALLED || state == connect::STATE_PATCH_PENDING_MANDATORY ||
           state == connect::STATE_PATCH_PENDING_OPTIONAL;
}

bool isInstalling(int32_t state) {
    return state >= connect::STATE_INSTALL_QUEUED && state <= connect::STATE_INSTALL_FINALIZING;
}

bool isInstalled(int32_t state) {
    return state >= connect::STATE_PATCH_PENDING_MANDATORY && state <= connect::STATE_UNINSTALLING;
}

bool isLaunchable(int32_t state) {
    return state == connect::STATE_PATCH_PENDING_MANDATORY ||
           state == connect::STATE_PATCH_PENDING_OPTIONAL || state == connect::STATE_READY;
}

} // namespace vyx::apps
