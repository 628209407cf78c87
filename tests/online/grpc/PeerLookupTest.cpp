#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "online/grpc/CallLimiter.h"
#include "online/grpc/CallerShares.h"
#include "online/grpc/ConnectionGuard.h"
#include "online/grpc/HeaderBlockGuard.h"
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

TEST(PeerLookup, TellsTheUserAtTheOtherEnd) {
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
        } else {
            EXPECT_EQ(peer->uid, geteuid());
            EXPECT_EQ(peer->inode, inodeOf(client));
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

// A peer whose socket is no longer an established one with an owner has no user: the kernel
// reports owner 0 (root's id) for a socket its owner closed, before the accept or after.
TEST(PeerLookup, NothingForAPeerThatIsNoLongerEstablished) {
    struct Case {
        const char* name;
        // What the client does before the connection is accepted.
        void (*leave)(int client);
    };
    const std::vector<Case> cases = {
        {"closed", [](int client) { close(client); }},
        {"reset",
         [](int client) {
             const linger reset{1, 0};
             setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
             close(client);
         }},
        {"half-closed", [](int client) { shutdown(client, SHUT_WR); }},
    };
    const auto lookup = createPeerLookup();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener(Family::V4);
        ASSERT_NE(listener.port, 0);
        const int client = listener.connectClient();
        ASSERT_GE(client, 0);
        c.leave(client);
        const int accepted = accept(listener.fd, nullptr, nullptr);
        if (accepted < 0) {
            continue; // the kernel dropped it from the queue
        }
        EXPECT_FALSE(lookup->otherEnd(accepted).has_value());
        close(accepted);
        if (std::string(c.name) == "half-closed") {
            close(client);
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
    // A connection whose other end has gone: its client reset it before it was accepted.
    const int client = listener.connectClient();
    ASSERT_GE(client, 0);
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    close(client);
    const int accepted = accept(listener.fd, nullptr, nullptr);
    if (accepted >= 0) {
        EXPECT_FALSE(lookup->otherEnd(accepted).has_value());
        close(accepted);
    }
}

// Accepts (through the guard) up to `count` connections waiting on the listener; the accepted ones.
std::vector<int> acceptGuarded(const Listener& listener, size_t count, int timeoutMs = 10000) {
    std::vector<int> accepted;
    for (int i = 0; i < 200 && accepted.size() < count; ++i) {
        pollfd waiting{listener.fd, POLLIN, 0};
        if (poll(&waiting, 1, timeoutMs) != 1) {
            break;
        }
        const int fd = vyx::services::ipc::guardedAccept(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            accepted.push_back(fd);
        }
    }
    return accepted;
}

// Accepts through the guard everything the listener has queued (it was filled before).
std::vector<int> acceptAllGuarded(const Listener& listener, size_t atMost) {
    std::vector<int> accepted;
    for (size_t i = 0; i < 2 * atMost; ++i) {
        const int fd = vyx::services::ipc::guardedAccept(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            break;
        }
        accepted.push_back(fd);
    }
    return accepted;
}

std::string peerTextOf(int client) {
    return "ipv4:127.0.0.1:" + std::to_string(localPortOf(client));
}

// The bytes of a connection's unfinished requests count in its user's share: one byte past it
// drops that connection (which gives back what it held), and a socket the guard did not accept, or a
// descriptor now holding another socket, counts nothing.
TEST(ConnectionGuard, UnfinishedRequestBytesStayWithinTheirShare) {
    vyx::services::ipc::installConnectionGuard();
    Listener listener(Family::V4, true);
    const int clientA = listener.connectClient();
    const int clientB = listener.connectClient();
    ASSERT_GE(clientA, 0);
    ASSERT_GE(clientB, 0);
    const std::vector<int> accepted = acceptGuarded(listener, 2);
    ASSERT_EQ(accepted.size(), 2u);
    const uint32_t uid = geteuid();
    for (const int client : {clientA, clientB}) {
        EXPECT_EQ(vyx::services::ipc::callerOf(peerTextOf(client)), uid);
    }
    const int a = accepted[0];
    const int b = accepted[1];
    // The program's own user: bounded by the whole quota only.
    const size_t share = vyx::services::ipc::requestBytesRule().total;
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
    EXPECT_EQ(vyx::services::ipc::guardedConnections(), 0u);
    EXPECT_EQ(vyx::services::ipc::heldRequestBytesOf(uid), 0u);
}

// A peer whose user cannot be told counts as an unknown user, never on the reserved side: a
// connection the guard did not accept, one whose other end is gone before it was accepted, and a
// peer text that names two open connections.
TEST(ConnectionGuard, PeersThatCannotBeToldAreUnknownUsers) {
    using vyx::services::ipc::callerOf;
    using vyx::services::ipc::CallerShares;
    using vyx::services::ipc::kUnknownUser;
    using vyx::services::ipc::Resource;
    vyx::services::ipc::installConnectionGuard();
    EXPECT_FALSE(CallerShares::process().reserved(kUnknownUser));
    Listener listener(Family::V4, true);
    Listener second(Family::V4, true);

    // Accepted past the guard.
    const int unseen = listener.connectClient();
    ASSERT_GE(unseen, 0);
    pollfd waiting{listener.fd, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 10000), 1);
    const int unseenAccepted = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(unseenAccepted, 0);
    EXPECT_EQ(callerOf(peerTextOf(unseen)), kUnknownUser);
    EXPECT_EQ(callerOf("ipv4:127.0.0.1:1"), kUnknownUser);
    EXPECT_EQ(callerOf("not a peer"), kUnknownUser);

    // Reset or closed by its client before it was accepted: the kernel tells no end, or one in
    // another state that no one owns (which it reports as root's). As root, the program's own user
    // is root: such a peer must not pass for it.
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        const int gone = listener.connectClient();
        ASSERT_GE(gone, 0);
        if (reset) {
            const linger now{1, 0};
            ASSERT_EQ(setsockopt(gone, SOL_SOCKET, SO_LINGER, &now, sizeof(now)), 0);
        }
        close(gone);
        const std::vector<int> goneAccepted = acceptGuarded(listener, 1, 2000);
        if (!goneAccepted.empty()) {
            EXPECT_EQ(CallerShares::process().heldByUser(Resource::Connections, kUnknownUser), 1u);
            EXPECT_EQ(CallerShares::process().heldByUser(Resource::Connections, geteuid()), 0u);
            close(goneAccepted.front());
            (void)vyx::services::ipc::guardedConnections(); // the guard sees it gone
        }
    }

    // Two connections from the same end to two listeners of the process.
    const auto boundClient = [](uint16_t ownPort, uint16_t to) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(ownPort);
        if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(s);
            return -1;
        }
        address.sin_port = htons(to);
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(s);
            return -1;
        }
        return s;
    };
    const int first = boundClient(0, listener.port);
    ASSERT_GE(first, 0);
    const int twin = boundClient(localPortOf(first), second.port);
    ASSERT_GE(twin, 0);
    const std::vector<int> firstAccepted = acceptGuarded(listener, 1);
    ASSERT_EQ(firstAccepted.size(), 1u);
    EXPECT_EQ(callerOf(peerTextOf(first)), geteuid());
    const std::vector<int> twinAccepted = acceptGuarded(second, 1);
    ASSERT_EQ(twinAccepted.size(), 1u);
    EXPECT_EQ(callerOf(peerTextOf(first)), kUnknownUser);
    close(twinAccepted.front());
    EXPECT_EQ(callerOf(peerTextOf(first)), geteuid());

    close(firstAccepted.front());
    for (const int fd : {unseen, unseenAccepted, first, twin}) {
        close(fd);
    }
    EXPECT_EQ(vyx::services::ipc::guardedConnections(), 0u);
    EXPECT_EQ(CallerShares::process().held(Resource::Connections), 0u);
}

// A child of another user holding `count` connections to the listener until `stop`.
struct HeldConnections {
    HeldConnections(const UserIds& user, const Listener& listener, int count) {
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) {
            return;
        }
        child = connectAsUser(user, listener, count, ready[1], hold);
        char byte = 0;
        made = child > 0 && read(ready[0], &byte, 1) == 1;
    }
    ~HeldConnections() { stop(); }
    void stop() {
        for (int& fd : {std::ref(ready[0]), std::ref(ready[1]), std::ref(hold[0]), std::ref(hold[1])}) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
        if (child > 0) {
            waitpid(child, nullptr, 0);
            child = -1;
        }
    }
    int ready[2] = {-1, -1};
    int hold[2] = {-1, -1};
    pid_t child = -1;
    bool made = false;
};

// Accepted through the guard: a user other than ours gets its share of connections and of request
// bytes, however its connections share them, and each connection's calls are that user's.
TEST(ConnectionGuard, AnotherUserGetsItsShare) {
    vyx::services::ipc::installConnectionGuard();
    Listener listener(Family::V4, true);
    const int own = listener.connectClient();
    ASSERT_GE(own, 0);
    const std::vector<int> ownAccepted = acceptGuarded(listener, 1);
    ASSERT_EQ(ownAccepted.size(), 1u);
    EXPECT_EQ(vyx::services::ipc::callerOf(peerTextOf(own)), geteuid());

    const std::optional<UserIds> other = vyx::test::otherUser();
    if (other) {
        const int count = static_cast<int>(vyx::services::ipc::kMaxConnectionsPerOtherUser) + 8;
        HeldConnections held(*other, listener, count);
        ASSERT_TRUE(held.made);
        const std::vector<int> admitted = acceptAllGuarded(listener, count);
        EXPECT_EQ(admitted.size(), vyx::services::ipc::kMaxConnectionsPerOtherUser);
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
            EXPECT_EQ(vyx::services::ipc::callerOf("ipv4:127.0.0.1:" + std::to_string(ntohs(peer.sin_port))),
                      other->uid);
        }
        for (int fd : admitted) {
            close(fd);
        }
    }
    close(ownAccepted.front());
    close(own);
}

// The desktop user's connections count on the reserved side only while it is the desktop user:
// once it is no more (logged out, or two people on the displays), what it holds counts among the
// other users', and it is given no more than their share.
TEST(ConnectionGuard, TheDesktopUserIsReservedOnlyWhileItIsTheDesktopUser) {
    using vyx::services::ipc::CallerShares;
    using vyx::services::ipc::kMaxConnectionsPerOtherUser;
    using vyx::services::ipc::kUnknownUser;
    using vyx::services::ipc::Resource;
    const std::optional<UserIds> other = vyx::test::otherUser();
    if (!other) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    vyx::services::ipc::installConnectionGuard();
    CallerShares& shares = CallerShares::process();
    Listener listener(Family::V4, true);
    const int many = static_cast<int>(kMaxConnectionsPerOtherUser) + 8;

    shares.setDesktopUser(other->uid);
    EXPECT_TRUE(shares.reserved(other->uid));
    HeldConnections desktop(*other, listener, many);
    ASSERT_TRUE(desktop.made);
    std::vector<int> admitted = acceptAllGuarded(listener, many);
    EXPECT_EQ(admitted.size(), static_cast<size_t>(many));
    EXPECT_EQ(shares.heldByOtherUsers(Resource::Connections), 0u);

    // The user leaves the desktop: its connections are an outsider's now.
    shares.setDesktopUser(kUnknownUser);
    EXPECT_FALSE(shares.reserved(other->uid));
    EXPECT_EQ(shares.heldByOtherUsers(Resource::Connections), admitted.size());
    HeldConnections more(*other, listener, 2);
    ASSERT_TRUE(more.made);
    EXPECT_TRUE(acceptAllGuarded(listener, 2).empty());
    // Within its share again once it let go of enough.
    while (admitted.size() > kMaxConnectionsPerOtherUser - 1) {
        close(admitted.back());
        admitted.pop_back();
    }
    (void)vyx::services::ipc::guardedConnections(); // the guard sees them gone
    HeldConnections last(*other, listener, 1);
    ASSERT_TRUE(last.made);
    const std::vector<int> again = acceptAllGuarded(listener, 1);
    EXPECT_EQ(again.size(), 1u);
    for (const int fd : again) {
        close(fd);
    }
    for (const int fd : admitted) {
        close(fd);
    }
    (void)vyx::services::ipc::guardedConnections();
    EXPECT_EQ(shares.heldByOtherUsers(Resource::Connections), 0u);
}

// The library waits for its listener in an edge-triggered epoll set, and accepts until the guard
// reports nothing more. Another user's 900 queued connections, far over its share: the guard
// refuses a few at a time, and the listener reports the rest again each time, until the queue is
// empty, with no new connection to wake it.
TEST(ConnectionGuard, EmptiesTheQueueWithoutANewArrival) {
    const std::optional<UserIds> other = vyx::test::otherUser();
    if (!other) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    vyx::services::ipc::installConnectionGuard();
    Listener listener(Family::V4, true);
    ASSERT_EQ(listen(listener.fd, 4096), 0);
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(poller, 0);
    epoll_event registration{};
    registration.events = EPOLLIN | EPOLLET;
    registration.data.u64 = 0x5eed;
    ASSERT_EQ(epoll_ctl(poller, EPOLL_CTL_ADD, listener.fd, &registration), 0);

    constexpr int kQueued = 900;
    HeldConnections held(*other, listener, kQueued);
    ASSERT_TRUE(held.made);
    std::vector<int> admitted;
    int wakes = 0;
    int refusedRounds = 0;
    // As the library does: wait for the listener, then accept until nothing is reported.
    for (int round = 0; round < 10 * kQueued; ++round) {
        epoll_event event{};
        if (epoll_wait(poller, &event, 1, 2000) != 1) {
            break; // nothing more is reported
        }
        ++wakes;
        EXPECT_EQ(event.data.u64, 0x5eedu);
        for (int i = 0; i < 2 * kQueued; ++i) {
            const int fd = vyx::services::ipc::guardedAccept(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                EXPECT_EQ(errno, EAGAIN);
                ++refusedRounds;
                break;
            }
            admitted.push_back(fd);
        }
    }
    EXPECT_EQ(admitted.size(), vyx::services::ipc::kMaxConnectionsPerOtherUser);
    // The queue is empty: nothing is left for an accept past the guard.
    const int left = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_LT(left, 0) << "connections were left queued after " << wakes << " wakes";
    if (left >= 0) {
        close(left);
    }
    // Refused a few at a time, not all at once.
    EXPECT_GT(refusedRounds, 2);
    std::printf("%d wakes\n", wakes);
    for (const int fd : admitted) {
        close(fd);
    }
    close(poller);
}

// One HTTP/2 frame as a client sends it, its payload filled.
std::string h2Frame(uint8_t type, uint8_t flags, uint32_t stream, size_t length) {
    std::string out;
    out += static_cast<char>((length >> 16) & 0xFF);
    out += static_cast<char>((length >> 8) & 0xFF);
    out += static_cast<char>(length & 0xFF);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((stream >> shift) & 0xFF);
    }
    return out + std::string(length, 'x');
}

constexpr uint8_t kH2Data = 0;

// HTTP/2 as a client starts it, with one request opened and `dataBytes` of its body sent.
std::string unfinishedRequest(size_t dataBytes) {
    constexpr uint8_t kHeaders = 1, kSettings = 4, kEndHeaders = 4;
    return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2Frame(kSettings, 0, 0, 0) +
           h2Frame(kHeaders, kEndHeaders, 1, 10) + h2Frame(kH2Data, 0, 1, dataBytes);
}

// Reads what the client sent as the library does, through the header-block guard.
size_t readFollowed(int fd, size_t expected) {
    size_t got = 0;
    char buffer[4096];
    for (int i = 0; i < 1000 && got < expected; ++i) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 10000) != 1) {
            break;
        }
        iovec part{buffer, sizeof(buffer)};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t n = vyx::services::ipc::guardedRecvmsg(fd, &message, 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

// A plain-text connection's unfinished requests give back their bytes as the connection is shut
// down (as the library shuts every connection down before closing it), without waiting for the
// guard to see it closed; bytes read after that count nothing.
TEST(ConnectionGuard, APlainConnectionGivesBackItsRequestBytesAsItCloses) {
    vyx::services::ipc::installConnectionGuard();
    vyx::services::ipc::installHeaderBlockGuard();
    Listener listener(Family::V4, true);
    const int client = listener.connectClient();
    ASSERT_GE(client, 0);
    const std::vector<int> accepted = acceptGuarded(listener, 1);
    ASSERT_EQ(accepted.size(), 1u);
    const int fd = accepted.front();
    vyx::services::ipc::followAcceptedSocket(fd);
    const uint32_t uid = geteuid();

    const std::string request = unfinishedRequest(1000);
    ASSERT_EQ(write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ASSERT_EQ(readFollowed(fd, request.size()), request.size());
    EXPECT_EQ(vyx::services::ipc::heldRequestBytesOf(uid), 1000u);

    vyx::services::ipc::connectionClosing(fd);
    EXPECT_EQ(vyx::services::ipc::heldRequestBytesOf(uid), 0u);
    // More of the same request, read after the shutdown began.
    const std::string more = h2Frame(kH2Data, 0, 1, 500);
    ASSERT_EQ(write(client, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    (void)readFollowed(fd, more.size());
    EXPECT_EQ(vyx::services::ipc::heldRequestBytesOf(uid), 0u);
    close(fd);
    close(client);
    (void)vyx::services::ipc::guardedConnections();
    EXPECT_EQ(vyx::services::ipc::heldRequestBytesOf(uid), 0u);
}

// A call whose request bytes would pass a share is refused only after the connections the library
// closed gave back what they held: stale bytes refuse nothing.
TEST(ConnectionGuard, ACallIsNotRefusedForTheBytesOfClosedConnections) {
    vyx::services::ipc::installConnectionGuard();
    Listener listener(Family::V4, true);
    const int client = listener.connectClient();
    ASSERT_GE(client, 0);
    const std::vector<int> accepted = acceptGuarded(listener, 1);
    ASSERT_EQ(accepted.size(), 1u);
    const int fd = accepted.front();
    const uint32_t uid = geteuid();
    const size_t quota = vyx::services::ipc::requestBytesRule().total;
    ASSERT_TRUE(vyx::services::ipc::holdRequestBytes(fd, inodeOf(fd), quota - 10));
    // Closed without a shutdown, and not seen closed yet.
    close(fd);
    close(client);
    EXPECT_EQ(vyx::services::ipc::heldRequestBytesOf(uid), quota - 10);
    const auto limiter = vyx::services::ipc::CallLimiter::create();
    auto slot = limiter->acquire(uid, 1000);
    EXPECT_NE(slot, nullptr);
    EXPECT_EQ(vyx::services::ipc::heldRequestBytesOf(uid), 1000u);
    slot.reset();
    EXPECT_EQ(vyx::services::ipc::heldRequestBytesOf(uid), 0u);
}

} // namespace
