#pragma once

namespace vyx::services::platform {

// The network thread's single-threaded component apartment; nothing to do where there is none.
bool enterSingleThreadedApartment();
void leaveApartment();

} // namespace vyx::services::platform
