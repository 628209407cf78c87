#pragma once

#include <string>

namespace vyx::apps {

// Whether the window system that Qt is about to be started for can be reached: the platform named
// by QT_QPA_PLATFORM (its first choice; "xcb" without one) and, for X or Wayland, the display it
// names, opened once; an X authority file named by XAUTHORITY only when it is a regular file of this
// process's user of at most 64 KiB, handed on as a private copy. Asked before the application object exists:
// Qt ends a program it can show nowhere from inside, with a fatal message and an abort that crash capture
// takes for a crash. False with why in words.
[[nodiscard]] bool findUsableDisplay(std::string& why);

} // namespace vyx::apps
