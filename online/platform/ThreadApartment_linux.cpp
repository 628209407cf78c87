/*
 * Does nothing on Linux, which has no apartments, and reports entering as a success.
 */
#include "online/platform/ThreadApartment.h"

namespace vyx::services::platform {

bool enterSingleThreadedApartment() {
    return true;
}

void leaveApartment() {}

} // namespace vyx::services::platform
