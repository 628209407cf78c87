#pragma once

// How a program started as the desktop user reaches that user's desktop: the session's own display,
// and what the user's own processes of that session (and the user's service manager) say in their
// environments about how to reach it. The start helper reads those once it has become the user; each
// value is kept only in its allowed form, and nothing else of an environment is taken.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyx::apps {

// ":0", ":1.0": an X display of this machine. A host before the colon is another machine's.
bool isLocalDisplay(std::string_view name);

// Whether two local displays are the same X server (":1" and ":1.0" are).
bool isSameDisplay(std::string_view a, std::string_view b);

// "2", "c1": a logind session's name, of letters and digits only.
bool isSessionName(std::string_view name);

// The most of a session process's environment that is read.
inline constexpr size_t kMaxSessionEnvironment = 128u << 10;

// What one source names for reaching its display; each empty unless in its allowed form.
struct SessionReach {
    std::string display;        // a local X display
    std::string xauthority;     // a plain absolute path
    std::string waylandDisplay; // a socket name in the runtime folder
    std::string runtimeDir;     // a plain absolute path
    std::string busAddress;     // "unix:path=<plain absolute path>" or "unix:abstract=<name>", ",guid=<hex>"
};

// Reads the NUL-ended "NAME=value" entries of an environment block as the kernel shows a process's
// (the first kMaxSessionEnvironment bytes; an entry cut there is left out). The first entry of a
// name counts, as it does for the process itself.
SessionReach sessionReachFrom(const char* block, size_t size);

// Adds what `from`, one source of the session's own, names to what earlier sources gave `into`.
// `recorded` is the display the session itself records (logind's Display, a login record's line;
// empty for a Wayland session), and `into` starts with it. The X display is that one where it is
// recorded, else the first one a source names; an XAUTHORITY counts only from a source whose DISPLAY
// is that display, or that names none while the display is the recorded one. Any other value: the
// first source that names it.
void addSessionReach(SessionReach& into, const SessionReach& from, std::string_view recorded);

// The runtime folder a program of `uid` is given: the session's, else "/run/user/<uid>".
std::string runtimeDirFor(const SessionReach& reach, uint32_t uid);

// The variables a program of `uid` is given to appear on the session's display: with a Wayland
// display whose compositor answers, Qt's Wayland platform; else, with an X display, that display
// (Qt's X platform) and its authority file; the others from `reach`. Empty when neither display can
// be used: then the program has nowhere to appear.
std::vector<std::string> sessionVariables(const SessionReach& reach, uint32_t uid, bool compositorAnswers);

} // namespace vyx::apps
