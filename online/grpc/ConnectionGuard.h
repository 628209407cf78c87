#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>

#include "online/grpc/CallLimiter.h"
#include "online/grpc/DescriptorLimit.h"
#include "online/grpc/PeerLookup.h"

namespace vyx::services::ipc {

// Connections the servers of one process hold at once; more are closed as they are accepted.
constexpr size_t kMaxServerConnections = 512;
// Connections one user other than the reserved ones (see CallerShares) may hold; peers whose user
// cannot be told count as one such user.
constexpr size_t kMaxConnectionsPerOtherUser = 16;
// Connections only the reserved side may take: other users together never hold more than the rest.
constexpr size_t kConnectionsKeptForReserved = 128;
// Descriptors kept free for everything else the program opens (files, logs, its own clients).
constexpr int kReservedDescriptors = 48;

// The gRPC library stops listening for good when an accept fails for lack of descriptors. Once the
// guard is installed (which raises the descriptor limit, see raiseDescriptorLimit), the process's
// non-blocking accepts shed such connections instead (closing them with a spare descriptor kept
// for the purpose), keep kReservedDescriptors free and hold at most kMaxServerConnections, so that
// the listener keeps working and accepts again as soon as descriptors are free. Each connection is
// counted for the user at its other end, as the kernel tells it for the peer's socket when the
// connection is accepted (connectionRule); nothing else is kept about a peer, and nothing once its
// connection is closed. One accept refuses at most a few connections in a row and then has the
// listener report those still queued again, so that the library runs its other work in between
// and still empties the queue without a new arrival. `lookup` tells the other end (the system's
// when null). The guard acts only in programs that link the interposers (online/grpc/interpose),
// which route the library's accept4 through guardedAccept. Idempotent: the first call decides.
void installConnectionGuard(std::unique_ptr<IPeerLookup> lookup = nullptr);

// Connections accepted and still open (counted again on each call).
[[nodiscard]] size_t guardedConnections();

// The bytes of unfinished requests on the connection `fd` (its socket `inode`) are now `bytes`:
// they count in its user's share of request bytes (requestBytesRule). False when that takes the
// user past its share: the connection is to be dropped, and what it held is given back.
[[nodiscard]] bool holdRequestBytes(int fd, ino_t inode, size_t bytes);

// The connection `fd` is being shut down: the bytes of its unfinished requests are given back now,
// and none are counted for it again.
void connectionClosing(int fd);

// Connections the library closed give back what they held.
void pruneClosedConnections();

// Request bytes the connections of user `uid` hold now.
[[nodiscard]] size_t heldRequestBytesOf(uint32_t uid);

// accept4, guarded once the guard is installed.
[[nodiscard]] int guardedAccept(int fd, sockaddr* address, socklen_t* length, int flags);

// The user whose calls come over the connection of a gRPC peer text ("ipv4:127.0.0.1:53690"): the
// user the guard was told for it when it accepted it. kUnknownUser (one of the other users) when
// the guard did not accept it, the kernel did not tell, or the text names more than one open
// connection.
[[nodiscard]] uint32_t callerOf(const std::string& peer);

} // namespace vyx::services::ipc
