#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace vyx::services::ipc {

// The socket at the other end of a connection made on this machine.
struct PeerSocket {
    uint32_t uid = 0;   // the user owning it
    uint64_t inode = 0; // its inode, which the process holding it has among its descriptors
};

// A process found holding a peer's socket.
struct PeerProcess {
    int32_t pid = 0;
    // Never given to another process by the same lookup, even once `pid` is in use again.
    uint64_t serial = 0;
};

// Tells who is at the other end of a loopback TCP connection, without a certificate: the kernel
// knows the owner of both ends. Safe to call from any thread.
class IPeerLookup {
public:
    virtual ~IPeerLookup() = default;
    // The other end of the connected TCP socket `connection`; nullopt when it is not on this machine
    // (or no longer there). One question to the kernel, whatever the peer does.
    [[nodiscard]] virtual std::optional<PeerSocket> otherEnd(int connection) = 0;
    // The process holding the socket `peer`, among the processes of its user only; nullopt when none
    // can be told by `deadline` (it is gone, it made itself non-dumpable, it is another user's whose
    // processes this one may not look into, or the search ran out of time). The cost is the peer's
    // user's to set: call it off the threads that serve calls.
    [[nodiscard]] virtual std::optional<PeerProcess>
    processHolding(const PeerSocket& peer, std::chrono::steady_clock::time_point deadline) = 0;
};

std::unique_ptr<IPeerLookup> createPeerLookup();

} // namespace vyx::services::ipc
