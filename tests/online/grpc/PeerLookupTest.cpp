#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "online/grpc/ConnectionGuard.h"
#include "online/grpc/PeerLookup.h"
#include "support/OtherUser.h"

namespace {

using vyx::services::ipc::createPeerLookup;
using vyx::services::ipc::PeerSocket;
using vyx::test::UserIds;

enum class Family { V4, V6, V4ToDualStack };

// A listening socket on loopback (any address for the dual-stack case), on a port of its own.
struct Listener {
    explicit Listener(Family family, bool nonBlocking = false) : family(family) {
        const int flags = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
        if (family == Family::V4) {
            fd = socket(AF_INET, flags, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
                port = ntohs(address.sin_port);
            }
        } else {
            fd = socket(AF_INET6, flags, 0);
            const int v6Only = family == Family::V6 ? 1 : 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof(v6Only));
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = family == Family::V6 ? in6addr_loopback : in6addr_any;
            socklen_t length = sizeof(address);
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
                port = ntohs(address.sin6_port);
            }
        }
        listen(fd, 64);
    }
    ~Listener() { close(fd); }

    // A connected client socket (blocking connect: the kernel completes it without an accept).
    int connectClient() const {
        if (family == Family::V6) {
            const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            address.sin6_port = htons(port);
            return connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? s : -1;
        }
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? s : -1;
    }

    Family family;
    int fd = -1;
    uint16_t port = 0;
};

uint16_t localPortOf(int s) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

std::chrono::steady_clock::time_point farDeadline() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(60);
}

// The partner of a peer once the guard's worker has searched for it (bounded wait).
std::string settledPartnerOf(const std::string& peer) {
    for (int i = 0; i < 6000 && vyx::services::ipc::pendingPartnerLookups() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 6000 && vyx::services::ipc::partnerOf(peer).bucket.rfind("user ", 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return vyx::services::ipc::partnerOf(peer).bucket;
}

uint64_t inodeOf(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// A child running as `user` that makes `count` connections to the listener, writes one byte to
// `ready` and waits until the parent closes the other end of `hold`.
pid_t connectAsUser(const UserIds& user, const Listener& listener, int count, int ready,
                    const int (&hold)[2]) {
    return vyx::test::forkAsUser(user, [&] {
        close(hold[1]);
        for (int i = 0; i < count; ++i) {
            if (listener.connectClient() < 0) {
                _exit(3);
            }
        }
        const char byte = 1;
        (void)write(ready, &byte, 1);
        char ignored = 0;
        (void)read(hold[0], &ignored, 1);
    });
}

TEST(PeerLookup, TellsTheUserAndTheProcessAtTheOtherEnd) {
    struct Case {
        const char* name;
        Family family;
        bool otherUser;
    };
    const std::vector<Case> cases = {
        {"IPv4", Family::V4, false},
        {"IPv6", Family::V6, false},
        {"IPv4 to a dual-stack listener", Family::V4ToDualStack, false},
        {"IPv4 from another user", Family::V4, true},
        {"IPv6 from another user", Family::V6, true},
    };
    const auto lookup = createPeerLookup();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<UserIds> other = vyx::test::otherUser();
        if (c.otherUser && !other) {
            continue; // needs root to make a second user
        }
        Listener listener(c.family);
        ASSERT_NE(listener.port, 0);
        int client = -1;
        pid_t child = -1;
        int ready[2] = {-1, -1};
        int hold[2] = {-1, -1};
        if (c.otherUser) {
            ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
            ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
            child = connectAsUser(*other, listener, 1, ready[1], hold);
            ASSERT_GT(child, 0);
            char byte = 0;
            ASSERT_EQ(read(ready[0], &byte, 1), 1);
        } else {
            client = listener.connectClient();
            ASSERT_GE(client, 0);
        }
        const int accepted = accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        const std::optional<PeerSocket> peer = lookup->otherEnd(accepted);
        ASSERT_TRUE(peer.has_value());
        if (c.otherUser) {
            EXPECT_EQ(peer->uid, other->uid);
            const auto process = lookup->processHolding(*peer, farDeadline());
            ASSERT_TRUE(process.has_value());
            EXPECT_EQ(process->pid, child);
        } else {
            EXPECT_EQ(peer->uid, geteuid());
            EXPECT_EQ(peer->inode, inodeOf(client));
            const auto process = lookup->processHolding(*peer, farDeadline());
            ASSERT_TRUE(process.has_value());
            EXPECT_EQ(process->pid, getpid());
            // Found again, it is the same process.
            const auto again = lookup->processHolding(*peer, farDeadline());
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->serial, process->serial);
        }
        // Our own end is not the other end.
        EXPECT_NE(peer->inode, inodeOf(accepted));
        close(accepted);
        if (client >= 0) {
            close(client);
        }
        if (child > 0) {
            for (int fd : {ready[0], ready[1], hold[0], hold[1]}) {
                close(fd);
            }
            waitpid(child, nullptr, 0);
        }
    }
}

TEST(PeerLookup, NothingForWhatIsNoLocalConnection) {
    const auto lookup = createPeerLookup();
    int ends[2] = {-1, -1};
    ASSERT_EQ(pipe(ends), 0);
    EXPECT_FALSE(lookup->otherEnd(ends[0]).has_value());
    close(ends[0]);
    close(ends[1]);
    Listener listener(Family::V4);
    EXPECT_FALSE(lookup->otherEnd(listener.fd).has_value());
    EXPECT_FALSE(lookup->otherEnd(-1).has_value());
    EXPECT_FALSE(
        lookup->processHolding(PeerSocket{geteuid(), inodeOf(listener.fd) + (1ull << 40)}, farDeadline())
            .has_value());
    // Out of time before it starts: nothing is told, not even for a socket of this process.
    const int client = listener.connectClient();
    ASSERT_GE(client, 0);
    EXPECT_FALSE(lookup
                     ->processHolding(PeerSocket{geteuid(), inodeOf(client)},
                                      std::chrono::steady_clock::now() - std::chrono::seconds(1))
                     .has_value());
    close(client);
}

// The bytes of a connection's unfinished requests count in its caller's share: one byte past it
// drops that connection (which gives back what it held), and a socket the guard did not accept, or a
// descriptor now holding another socket, counts nothing.
TEST(ConnectionGuard, UnfinishedRequestBytesStayWithinTheirShare) {
    vyx::services::ipc::installConnectionGuard();
    Listener listener(Family::V4, true);
    const int clientA = listener.connectClient();
    const int clientB = listener.connectClient();
    ASSERT_GE(clientA, 0);
    ASSERT_GE(clientB, 0);
    std::vector<int> accepted;
    for (int i = 0; i < 100 && accepted.size() < 2; ++i) {
        pollfd waiting{listener.fd, POLLIN, 0};
        ASSERT_EQ(poll(&waiting, 1, 10000), 1);
        const int fd = vyx::services::ipc::guardedAccept(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            accepted.push_back(fd);
        }
    }
    ASSERT_EQ(accepted.size(), 2u);
    // Both are this process's: one bucket, half the bytes.
    for (const int client : {clientA, clientB}) {
        EXPECT_EQ(settledPartnerOf("ipv4:127.0.0.1:" + std::to_string(localPortOf(client)))
                      .rfind("process " + std::to_string(getpid()) + "#", 0),
                  0u);
    }
    const uint32_t uid = geteuid();
    const int a = accepted[0];
    const int b = accepted[1];
    const size_t share = vyx::services::ipc::requestBytesRule().perBucket;
    EXPECT_TRUE(vyx::services::ipc::holdRequestBytes(a, inodeOf(a), share / 2));
    EXPECT_TRUE(vyx::services::ipc::holdRequestBytes(a, inodeOf(a), 1000)); // requests completed
    EXPECT_EQ(vyx::services::ipc::heldRequestBytesOf(uid), 1000u);
    EXPECT_TRUE(vyx::services::ipc::holdRequestBytes(b, inodeOf(b), share - 1000));
    EXPECT_FALSE(vyx::services::ipc::holdRequestBytes(a, inodeOf(a), 1001));
    EXPECT_EQ(vyx::services::ipc::heldRequestBytesOf(uid), share - 1000);
    EXPECT_TRUE(vyx::services::ipc::holdRequestBytes(a, inodeOf(a) + 1, 5000));
    EXPECT_TRUE(vyx::services::ipc::holdRequestBytes(clientA, inodeOf(clientA), 5000));
    EXPECT_EQ(vyx::services::ipc::heldRequestBytesOf(uid), share - 1000);
    // A closed connection gives back what it held once the guard sees it gone.
    close(b);
    EXPECT_TRUE(vyx::services::ipc::holdRequestBytes(a, inodeOf(a), share - 10));
    EXPECT_EQ(vyx::services::ipc::heldRequestBytesOf(uid), share - 10);
    close(a);
    close(clientA);
    close(clientB);
}

// Accepted through the guard: a user other than ours gets its share of connections and no more,
// and each connection's partner is the process at its other end.
TEST(ConnectionGuard, AnotherUserGetsItsShareAndPartnersAreProcesses) {
    vyx::services::ipc::installConnectionGuard();
    Listener listener(Family::V4, true);
    const int own = listener.connectClient();
    ASSERT_GE(own, 0);
    pollfd waiting{listener.fd, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 10000), 1);
    const int ownAccepted = vyx::services::ipc::guardedAccept(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(ownAccepted, 0);
    const std::string ownPeer = "ipv4:127.0.0.1:" + std::to_string(localPortOf(own));
    EXPECT_EQ(settledPartnerOf(ownPeer).rfind("process " + std::to_string(getpid()) + "#", 0), 0u);
    EXPECT_EQ(vyx::services::ipc::partnerOf("ipv4:127.0.0.1:1").bucket, "ipv4:127.0.0.1:1");
    EXPECT_EQ(vyx::services::ipc::partnerOf(ownPeer).uid, geteuid());

    const std::optional<UserIds> other = vyx::test::otherUser();
    if (other) {
        int ready[2] = {-1, -1};
        int hold[2] = {-1, -1};
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
        const int count = static_cast<int>(vyx::services::ipc::kMaxConnectionsPerOtherUser) + 8;
        const pid_t child = connectAsUser(*other, listener, count, ready[1], hold);
        ASSERT_GT(child, 0);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        std::vector<int> admitted;
        for (int i = 0; i < count * 2; ++i) {
            const int fd = vyx::services::ipc::guardedAccept(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                break;
            }
            admitted.push_back(fd);
        }
        EXPECT_EQ(admitted.size(), vyx::services::ipc::kMaxConnectionsPerOtherUser);
        // Its unfinished requests: an eighth of the bytes, however its connections share them.
        const size_t perUser = vyx::services::ipc::requestBytesRule().perOtherUser;
        if (admitted.size() >= 2) {
            EXPECT_TRUE(
                vyx::services::ipc::holdRequestBytes(admitted[0], inodeOf(admitted[0]), perUser - 10));
            EXPECT_FALSE(vyx::services::ipc::holdRequestBytes(admitted[1], inodeOf(admitted[1]), 11));
            EXPECT_TRUE(vyx::services::ipc::holdRequestBytes(admitted[1], inodeOf(admitted[1]), 10));
            EXPECT_EQ(vyx::services::ipc::heldRequestBytesOf(other->uid), perUser);
        }
        if (!admitted.empty()) {
            sockaddr_in peer{};
            socklen_t length = sizeof(peer);
            getpeername(admitted.front(), reinterpret_cast<sockaddr*>(&peer), &length);
            EXPECT_EQ(settledPartnerOf("ipv4:127.0.0.1:" + std::to_string(ntohs(peer.sin_port)))
                          .rfind("process " + std::to_string(child) + "#", 0),
                      0u);
        }
        for (int fd : admitted) {
            close(fd);
        }
        for (int fd : {ready[0], ready[1], hold[0], hold[1]}) {
            close(fd);
        }
        waitpid(child, nullptr, 0);
    }
    close(ownAccepted);
    close(own);
}

} // namespace
