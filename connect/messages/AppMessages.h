#pragma once

#include <cstdint>
#include <memory>

#include "foundation/messaging/MessageTypeIds.h"

namespace vyx::services::windowing {
class IWindow;
}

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

namespace vyx::domain::messages::ui {

// The main window exists; the message holds the only lasting reference to it.
struct MainWindowReady {
    static constexpr uint64_t kTypeId = kMainWindowReadyTypeId;
    std::shared_ptr<services::windowing::IWindow> window;
};

} // namespace vyx::domain::messages::ui
