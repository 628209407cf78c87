#pragma once

#include <cstddef>

#include <sys/socket.h>

namespace vyx::services::ipc {

// Connections the servers of one process hold at once; more are closed as they are accepted.
constexpr size_t kMaxServerConnections = 512;
// Descriptors kept free for everything else the program opens (files, logs, its own clients).
constexpr int kReservedDescriptors = 48;

// The gRPC library stops listening for good when an accept fails for lack of descriptors. Once the
// guard is installed, the process's non-blocking accepts shed such connections instead (closing
// them with a spare descriptor kept for the purpose), keep kReservedDescriptors free and hold at
// most kMaxServerConnections, so that the listener keeps working and accepts again as soon as
// descriptors are free. The guard acts only in programs that link the interposers
// (online/grpc/interpose), which route the library's accept4 through guardedAccept. Idempotent.
void installConnectionGuard();

// Connections accepted and still open (counted again on each call).
[[nodiscard]] size_t guardedConnections();

// accept4, guarded once the guard is installed.
[[nodiscard]] int guardedAccept(int fd, sockaddr* address, socklen_t* length, int flags);

} // namespace vyx::services::ipc
