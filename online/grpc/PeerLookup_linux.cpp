#include "online/grpc/PeerLookup.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vyx::services::ipc {

namespace {

// Both ends of a connection as the kernel's tables key it: family, addresses and ports (network order).
struct Ends {
    int family = AF_UNSPEC;
    std::array<uint32_t, 4> peerAddress{};
    std::array<uint32_t, 4> ownAddress{};
    uint16_t peerPort = 0;
    uint16_t ownPort = 0;
};

bool copyAddress(const sockaddr_storage& from, int family, std::array<uint32_t, 4>& address, uint16_t& port) {
    if (from.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(from);
        address[0] = in.sin_addr.s_addr;
        port = in.sin_port;
        return family == AF_INET;
    }
    if (from.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        port = in6.sin6_port;
        if (family == AF_INET) {
            // An IPv4 peer on a dual-stack socket: its own socket is keyed by the IPv4 addresses.
            std::memcpy(&address[0], &in6.sin6_addr.s6_addr[12], 4);
        } else {
            std::memcpy(address.data(), in6.sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

int familyOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6 &&
        IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr)) {
        return AF_INET;
    }
    return address.ss_family;
}

std::optional<Ends> endsOf(int connection) {
    sockaddr_storage own{};
    sockaddr_storage peer{};
    socklen_t ownLength = sizeof(own);
    socklen_t peerLength = sizeof(peer);
    if (getsockname(connection, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return std::nullopt;
    }
    Ends ends;
    ends.family = familyOf(peer);
    if (ends.family != familyOf(own) || !copyAddress(peer, ends.family, ends.peerAddress, ends.peerPort) ||
        !copyAddress(own, ends.family, ends.ownAddress, ends.ownPort)) {
        return std::nullopt;
    }
    return ends;
}

// The one rule for what the kernel reports of the socket at the other end: it has a user only while
// it is an established socket with an owner (an inode). A socket in any other state, or without an
// inode (its owner closed it, before or after the connection was accepted), has none: the kernel
// reports owner 0 for such sockets, which is no one's.
std::optional<PeerSocket> toldPeer(unsigned state, uint32_t uid, uint64_t inode) {
    if (state != TCP_ESTABLISHED || inode == 0) {
        return std::nullopt;
    }
    return PeerSocket{uid, inode};
}

// What the kernel's tables report of one socket.
struct Reported {
    unsigned state = 0;
    uint32_t uid = 0;
    uint64_t inode = 0;
};

enum class DiagResult { Found, Missing, Unavailable };

// The ends as seen from the other side: the key of our own socket.
Ends reversed(const Ends& ends) {
    Ends own = ends;
    own.peerAddress = ends.ownAddress;
    own.ownAddress = ends.peerAddress;
    own.peerPort = ends.ownPort;
    own.ownPort = ends.peerPort;
    return own;
}

// Asks the kernel's socket diagnostics for the one socket whose local end is the peer's address.
DiagResult askSocketDiagnostics(const Ends& ends, Reported& found) {
    const int link = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (link < 0) {
        return DiagResult::Unavailable;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(ends.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = ends.peerPort;
    message.request.id.idiag_dport = ends.ownPort;
    std::memcpy(message.request.id.idiag_src, ends.peerAddress.data(), sizeof(message.request.id.idiag_src));
    std::memcpy(message.request.id.idiag_dst, ends.ownAddress.data(), sizeof(message.request.id.idiag_dst));
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    timeval patience{1, 0};
    setsockopt(link, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    DiagResult result = DiagResult::Unavailable;
    if (sendto(link, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
        static_cast<ssize_t>(sizeof(message))) {
        alignas(nlmsghdr) char reply[8192];
        const ssize_t length = recv(link, reply, sizeof(reply), 0);
        if (length > 0) {
            // Signed on purpose: NLMSG_NEXT may take it below zero, which NLMSG_OK then refuses; the
            // macro compares it with the header's unsigned length.
            int remaining = static_cast<int>(length);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
            for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
#pragma GCC diagnostic pop
                if (header->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                    const bool complete = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr));
                    result =
                        complete && error->error == -ENOENT ? DiagResult::Missing : DiagResult::Unavailable;
                    break;
                }
                if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    continue;
                }
                const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                if (socketInfo->id.idiag_sport != ends.peerPort ||
                    socketInfo->id.idiag_dport != ends.ownPort) {
                    continue;
                }
                found.state = socketInfo->idiag_state;
                found.uid = socketInfo->idiag_uid;
                found.inode = socketInfo->idiag_inode;
                result = DiagResult::Found;
                break;
            }
        }
    }
    close(link);
    return result;
}

std::string tableAddress(const Ends& ends, const std::array<uint32_t, 4>& address, uint16_t port,
                         bool mapped) {
    char text[64];
    if (ends.family == AF_INET && !mapped) {
        std::snprintf(text, sizeof(text), "%08X:%04X", address[0], ntohs(port));
    } else if (ends.family == AF_INET) {
        // An IPv4 peer with a dual-stack socket of its own: listed as ::ffff:a.b.c.d.
        std::snprintf(text, sizeof(text), "%08X%08X%08X%08X:%04X", 0u, 0u, htonl(0xffffu), address[0],
                      ntohs(port));
    } else {
        std::snprintf(text, sizeof(text), "%08X%08X%08X%08X:%04X", address[0], address[1], address[2],
                      address[3], ntohs(port));
    }
    return text;
}

// The same answer from /proc/net/tcp{,6}, for kernels without the diagnostics module.
bool searchTcpTable(const char* path, const Ends& ends, bool mapped, Reported& found) {
    FILE* table = std::fopen(path, "re");
    if (table == nullptr) {
        return false;
    }
    const std::string local = tableAddress(ends, ends.peerAddress, ends.peerPort, mapped);
    const std::string remote = tableAddress(ends, ends.ownAddress, ends.ownPort, mapped);
    char line[512];
    bool match = false;
    while (!match && std::fgets(line, sizeof(line), table) != nullptr) {
        char localText[64];
        char remoteText[64];
        unsigned state = 0;
        unsigned long uid = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %lu %*s %llu", localText, remoteText, &state,
                        &uid, &inode) == 5 &&
            local == localText && remote == remoteText) {
            found.state = state;
            found.uid = static_cast<uint32_t>(uid);
            found.inode = inode;
            match = true;
        }
    }
    std::fclose(table);
    return match;
}

class PeerLookupImpl : public IPeerLookup {
public:
    std::optional<PeerSocket> otherEnd(int connection) override;

private:
    bool diagnosticsWork(const Ends& ends);

    // "No such socket" also comes from a kernel without the TCP module: the diagnostics are
    // believed once they found a socket, and from then on the tables are not read again.
    std::atomic<bool> mDiagnosticsWork{false};
};

// Whether the diagnostics tell TCP sockets: once asked about our own end of the connection, which
// is there for sure.
bool PeerLookupImpl::diagnosticsWork(const Ends& ends) {
    if (mDiagnosticsWork.load(std::memory_order_relaxed)) {
        return true;
    }
    Reported own;
    if (askSocketDiagnostics(reversed(ends), own) == DiagResult::Found) {
        mDiagnosticsWork = true;
    }
    return mDiagnosticsWork.load();
}

std::optional<PeerSocket> PeerLookupImpl::otherEnd(int connection) {
    const std::optional<Ends> ends = endsOf(connection);
    if (!ends) {
        return std::nullopt;
    }
    Reported found;
    if (diagnosticsWork(*ends)) {
        switch (askSocketDiagnostics(*ends, found)) {
        case DiagResult::Found:
            return toldPeer(found.state, found.uid, found.inode);
        case DiagResult::Missing:
            return std::nullopt;
        case DiagResult::Unavailable:
            break; // no answer this time (out of descriptors, say): the tables tell the same
        }
    }
    if (ends->family == AF_INET) {
        if (searchTcpTable("/proc/net/tcp", *ends, false, found) ||
            searchTcpTable("/proc/net/tcp6", *ends, true, found)) {
            return toldPeer(found.state, found.uid, found.inode);
        }
    } else if (searchTcpTable("/proc/net/tcp6", *ends, false, found)) {
        return toldPeer(found.state, found.uid, found.inode);
    }
    return std::nullopt;
}

} // namespace

std::unique_ptr<IPeerLookup> createPeerLookup() {
    return std::make_unique<PeerLookupImpl>();
}

} // namespace vyx::services::ipc
