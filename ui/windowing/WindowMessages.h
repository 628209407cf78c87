#pragma once

#include <cstdint>
#include <memory>

#include "foundation/messaging/MessageTypeIds.h"

namespace vyx::services::windowing {
class IWindow;
}

// The main window's bus message: the bridge publishes it, the components below the bridge follow it.
namespace vyx::domain::messages::ui {

// The main window exists; the message holds the only lasting reference to it.
struct MainWindowReady {
    static constexpr uint64_t kTypeId = kMainWindowReadyTypeId;
    std::shared_ptr<services::windowing::IWindow> window;
};

} // namespace vyx::domain::messages::ui
