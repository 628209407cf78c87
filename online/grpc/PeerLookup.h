#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace vyx::services::ipc {

// The socket at the other end of a connection made on this machine.
struct PeerSocket {
    uint32_t uid = 0;   // the user owning it
    uint64_t inode = 0; // its inode
};

// Tells who is at the other end of a loopback TCP connection, without a certificate: the kernel
// knows the owner of both ends. Safe to call from any thread.
class IPeerLookup {
public:
    virtual ~IPeerLookup() = default;
    // The other end of the connected TCP socket `connection`; nullopt when it is not on this machine,
    // no longer there, or not an established socket with an owner (its owner closed it, even before
    // the connection was accepted): such a peer has no user. One question to the kernel, whatever
    // the peer does.
    [[nodiscard]] virtual std::optional<PeerSocket> otherEnd(int connection) = 0;
};

std::unique_ptr<IPeerLookup> createPeerLookup();

} // namespace vyx::services::ipc
