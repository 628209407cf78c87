#pragma once

#include <cstddef>
#include <string>

#include <sys/socket.h>

namespace vyx::services::ipc {

// Connections the servers of one process hold at once; more are closed as they are accepted.
constexpr size_t kMaxServerConnections = 512;
// Connections one user other than the program's own may hold; a peer whose user cannot be told
// counts as one such user.
constexpr size_t kMaxConnectionsPerOtherUser = 16;
// Connections only the program's own user may take: other users together never hold more than the rest.
constexpr size_t kConnectionsKeptForOwnUser = 128;
// Descriptors kept free for everything else the program opens (files, logs, its own clients).
constexpr int kReservedDescriptors = 48;

// The gRPC library stops listening for good when an accept fails for lack of descriptors. Once the
// guard is installed, the process's non-blocking accepts shed such connections instead (closing
// them with a spare descriptor kept for the purpose), keep kReservedDescriptors free and hold at
// most kMaxServerConnections, so that the listener keeps working and accepts again as soon as
// descriptors are free. Each connection is counted for the user at its other end (the kernel knows
// the owner of both ends of a local connection): a user other than the program's own holds at most
// kMaxConnectionsPerOtherUser of them. The guard acts only in programs that link the interposers
// (online/grpc/interpose), which route the library's accept4 through guardedAccept. Idempotent.
void installConnectionGuard();

// Connections accepted and still open (counted again on each call).
[[nodiscard]] size_t guardedConnections();

// accept4, guarded once the guard is installed.
[[nodiscard]] int guardedAccept(int fd, sockaddr* address, socklen_t* length, int flags);

// The partner behind a gRPC peer text ("ipv4:127.0.0.1:53690"), for sharing call slots: "process
// <pid>" for the process holding the other end of the connection (looked up once per connection),
// "user <uid>" when only its user can be told, the peer text itself for a connection the guard did
// not accept.
[[nodiscard]] std::string partnerOf(const std::string& peer);

} // namespace vyx::services::ipc
