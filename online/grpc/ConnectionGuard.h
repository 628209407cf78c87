#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>

#include "online/grpc/CallLimiter.h"
#include "online/grpc/PeerLookup.h"

namespace vyx::services::ipc {

// Connections the servers of one process hold at once; more are closed as they are accepted.
constexpr size_t kMaxServerConnections = 512;
// Connections one user other than the program's own (and the desktop user's, see
// CallerShares::setDesktopUser) may hold; a peer whose user cannot be told counts as one such user.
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
// (online/grpc/interpose), which route the library's accept4 through guardedAccept. The process
// behind each connection is searched for by a worker of the guard (see partnerOf), with `lookup`
// (the system's when null). Idempotent: the first call decides.
void installConnectionGuard(std::unique_ptr<IPeerLookup> lookup = nullptr);

// Searches for the process behind a connection that wait or run.
[[nodiscard]] size_t pendingPartnerLookups();

// Connections accepted and still open (counted again on each call).
[[nodiscard]] size_t guardedConnections();

// The bytes of unfinished requests that `reader` follows on the connection `fd` (its socket `inode`)
// are now `bytes`: they count in its caller's share of request bytes (requestBytesRule), in the
// bucket the connection had when they started. A plain connection has one reader (null); a TLS
// connection's reader may first be told the wrong connection and then report 0 there and its
// bytes on the right one. False when that takes the caller past its share: the reader's
// connection is to be dropped, and what the reader held is given back.
[[nodiscard]] bool holdRequestBytes(int fd, ino_t inode, size_t bytes, const void* reader = nullptr);

// Request bytes the connections of user `uid` hold now.
[[nodiscard]] size_t heldRequestBytesOf(uint32_t uid);

// accept4, guarded once the guard is installed.
[[nodiscard]] int guardedAccept(int fd, sockaddr* address, socklen_t* length, int flags);

// Who holds the calls of a gRPC peer text ("ipv4:127.0.0.1:53690"), told at once: the user at the
// other end of the connection, and as its bucket "process <pid>#<serial>" for the process holding
// that end once the guard's worker found it (the serial tells a later process with the same pid
// apart), "user <uid>" (the user's shared bucket) while it is searched for or when it cannot be
// told. A peer whose user the kernel did not tell counts as user UINT32_MAX; a connection the guard
// did not accept (a program without the interposers) as this program's user, its peer text as the
// bucket.
[[nodiscard]] CallOwner partnerOf(const std::string& peer);

} // namespace vyx::services::ipc
