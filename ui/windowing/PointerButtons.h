#pragma once

namespace vyx::services::windowing {

enum class PointerButtonState { Held, Released, Unknown };

// The primary button as the window server has it now, not as the last event delivered to this
// process said: while the window manager drags a window it holds the pointer and this process sees
// no button events. Unknown where the window system cannot be asked (not X11). UI thread only.
PointerButtonState primaryPointerButton();

} // namespace vyx::services::windowing
