#pragma once

// How a program started as the desktop user reaches that user's desktop: the session's own display,
// and what the session's process says in its environment about how to reach it. The start helper
// reads that environment once it has become the user; each value is kept only in its allowed form,
// and nothing else of the environment is taken.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyx::apps {

// ":0", ":1.0": an X display of this machine. A host before the colon is another machine's.
bool isLocalDisplay(std::string_view name);

// The most of a session process's environment that is read.
inline constexpr size_t kMaxSessionEnvironment = 128u << 10;

// What the session's process names for reaching its display; each empty unless in its allowed form.
struct SessionReach {
    std::string xauthority;     // a plain absolute path
    std::string waylandDisplay; // a socket name in the runtime folder
    std::string runtimeDir;     // a plain absolute path
    std::string busAddress;     // "unix:path=<plain absolute path>" or "unix:abstract=<name>", ",guid=<hex>"
};

// Reads the NUL-ended "NAME=value" entries of an environment block as the kernel shows a process's
// (the first kMaxSessionEnvironment bytes; an entry cut there is left out). The first entry of a
// name counts, as it does for the process itself.
SessionReach sessionReachFrom(const char* block, size_t size);

// The variables a program of `uid` is given to appear on the session's display: DISPLAY for the
// session's X display, the others from `reach` (the runtime folder "/run/user/<uid>" when the
// session names none); with a Wayland display and no X display, Qt's Wayland platform. Empty when
// the session has neither display: then the program has nowhere to appear.
std::vector<std::string> sessionVariables(const std::string& display, const SessionReach& reach,
                                          uint32_t uid);

} // namespace vyx::apps
