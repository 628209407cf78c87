#pragma once

#include <cstdint>

#include "foundation/messaging/MessageTypeIds.h"
#include "ui/windowing/WindowMessages.h" // MainWindowReady

// Messages that mark the life of the application.
namespace vyx::domain::messages::qt {

// The content-control server runs.
struct QtApplicationReady {
    static constexpr uint64_t kTypeId = kQtApplicationReadyTypeId;
};

// The Qt event loop has returned; the kernels stop next.
struct QtApplicationTerminated {
    static constexpr uint64_t kTypeId = kQtApplicationTerminatedTypeId;
};

} // namespace vyx::domain::messages::qt
