#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vyx::services::ipc {

// The gRPC library writes its own lines (a failed TLS handshake, a broken first record, ...) to
// standard error by default, once for everything a peer does. Routed here they go to the program's
// log instead: each place in the library that writes is logged the first time, then at most once a
// minute with the number held back since, the text escaped and cut. Called first thing in main by
// every program that links gRPC; calling it again changes nothing.
void routeGrpcLibraryLog();

// The most of a library line's text that is kept (its place in the library comes in front).
inline constexpr size_t kMaxGrpcLineBytes = 300;
// Places in the library that get a minute of their own; lines of any further place share one.
inline constexpr size_t kMaxGrpcLinePlaces = 64;

// What the bridge does with one line of the library: logs it or holds it back. Separate from the
// library's hook so that tests can hand it lines of their own. Thread-safe.
void logGrpcLibraryLine(const char* file, int line, int severity, std::string_view message);

} // namespace vyx::services::ipc
