#pragma once

#include <cstdint>
#include <memory>

#include "foundation/messaging/MessageTypeIds.h"

namespace vyx::services::windowing {
class IWindow;
}

// The main window's bus message, for the components below the bridge that follow it. Its
// definition is token for token the one the bridge's messages header carries, so both may be seen
// in one program; a translation unit includes only one of them.
namespace vyx::domain::messages::ui {

// The main window exists; the message holds the only lasting reference to it.
struct MainWindowReady {
    static constexpr uint64_t kTypeId = kMainWindowReadyTypeId;
    std::shared_ptr<services::windowing::IWindow> window;
};

} // namespace vyx::domain::messages::ui
