/*
 * Runs the SDK socket layer against real loopback sockets and checks streams, datagrams, virtual
 * ports, callbacks, name lookups, settings and shutdown. The fixture starts the layer before each
 * of its tests and stops it afterwards, while the lifecycle tests do both themselves because they
 * look at what happens around the stop. Traffic comes from an echo peer on its own thread or from
 * a plain system socket, so one end of each exchange is independent of the SDK. Since connects,
 * receives and queue changes finish on other threads, results are mostly awaited by polling a
 * condition until a deadline.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "netsdk/platform/netlib.h"
#include "netsdk/socket/socket.h"

namespace {

// Runs the condition on the calling thread about every 2 ms and once more after the deadline, so a
// change during the last sleep still counts. Conditions may have side effects such as receiving
// data. Once one returns true it is not run again.
bool WaitFor(const std::function<bool()>& condition, int milliseconds = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// A loopback echo peer on plain system sockets: TCP (one connection) or UDP.
class EchoPeer {
public:
    // Binds to port 0 so that the system picks a free port, then reads the number back for the
    // tests to connect to. The thread starts last, when the descriptor and the port are already
    // set.
    EchoPeer(int type, int family = AF_INET) : mType(type) {
        mFd = socket(family, type, 0);
        if (family == AF_INET) {
            sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(mFd, (sockaddr*)&addr, sizeof(addr));
            socklen_t size = sizeof(addr);
            getsockname(mFd, (sockaddr*)&addr, &size);
            mPort = ntohs(addr.sin_port);
        } else {
            sockaddr_in6 addr = {};
            addr.sin6_family = AF_INET6;
            addr.sin6_addr = in6addr_loopback;
            bind(mFd, (sockaddr*)&addr, sizeof(addr));
            socklen_t size = sizeof(addr);
            getsockname(mFd, (sockaddr*)&addr, &size);
            mPort = ntohs(addr.sin6_port);
        }
        if (type == SOCK_STREAM) {
            listen(mFd, 4);
        }
        mThread = std::thread([this] { Run(); });
    }
    // The join has to come before the close, otherwise Run could still be polling a descriptor
    // that is already closed. Run notices the flag soon because its poll waits at most 10 ms.
    ~EchoPeer() {
        mStop = true;
        mThread.join();
        close(mFd);
    }
    uint16_t Port() const { return mPort; }
    // Closes the accepted connection (the peer goes away).
    void Hangup() { mHangup = true; }

private:
    void Run() {
        // -1 means no connection accepted yet, zero or more is the live connection, and -2 means
        // it has ended. Because accept needs exactly -1, the peer serves a single connection in
        // its lifetime.
        int conn = -1;
        char buffer[65536];
        // The round limit ends the thread even if nobody sets the stop flag: 20000 idle rounds of
        // 10 ms are about 200 seconds.
        for (int rounds = 0; rounds < 20000 && !mStop; ++rounds) {
            pollfd entry = {mType == SOCK_STREAM && conn < 0 ? mFd : (mType == SOCK_STREAM ? conn : mFd),
                            POLLIN, 0};
            // Checked on every round before the poll, so a hangup takes effect within about one
            // poll timeout. The poll entry still names the closed descriptor, hence the continue.
            if (conn >= 0 && mHangup) {
                close(conn);
                conn = -2;
                continue;
            }
            if (poll(&entry, 1, 10) <= 0) {
                continue;
            }
            if (mType == SOCK_STREAM) {
                if (conn == -1) {
                    conn = accept(mFd, nullptr, nullptr);
                    continue;
                }
                if (conn < 0) {
                    continue;
                }
                ssize_t got = recv(conn, buffer, sizeof(buffer), 0);
                // Zero means the other end has stopped sending. Closing in reply is what lets the
                // shutdown test see its stream go to the closed state.
                if (got <= 0) {
                    close(conn);
                    conn = -2;
                    continue;
                }
                for (ssize_t sent = 0; sent < got;) {
                    // A send may take only part of the data, so the loop continues from where it
                    // stopped. MSG_NOSIGNAL turns a vanished receiver into an error result instead
                    // of a SIGPIPE that would end the test process.
                    ssize_t n = send(conn, buffer + sent, (size_t)(got - sent), MSG_NOSIGNAL);
                    if (n <= 0) {
                        break;
                    }
                    sent += n;
                }
            } else {
                sockaddr_storage from;
                socklen_t size = sizeof(from);
                ssize_t got = recvfrom(mFd, buffer, sizeof(buffer), 0, (sockaddr*)&from, &size);
                // An empty datagram is valid and is echoed too, unlike a zero result on a stream,
                // which means the end.
                if (got >= 0) {
                    sendto(mFd, buffer, (size_t)got, 0, (sockaddr*)&from, size);
                }
            }
        }
        if (conn >= 0) {
            close(conn);
        }
    }
    int mType;
    int mFd = -1;
    uint16_t mPort = 0;
    // Both flags are set by the test thread and read by Run, so they have to be atomic.
    std::atomic<bool> mStop{false};
    std::atomic<bool> mHangup{false};
    std::thread mThread;
};

SockaddrT Loopback(uint16_t port) {
    SockaddrT addr;
    SockaddrInit(&addr, SOCKET_AF_INET);
    SockaddrInSetAddr(&addr, 0x7f000001u);
    SockaddrInSetPort(&addr, port);
    return addr;
}

// Gives each test a freshly started layer. If the start fails, the fatal assertion in SetUp keeps
// the test body from running. The stop must succeed as well, so a test that leaves the layer
// unable to stop cleanly fails in TearDown.
class SocketLayerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SocketCreate(0, 0, 0), 0); }
    void TearDown() override { EXPECT_EQ(SocketDestroy(0), 0); }

    // Collects chunks until enough bytes are there or the receive fails. Zero only means nothing
    // yet. The result may be short after a timeout or an error, so callers compare the whole
    // string instead of relying on its length.
    static std::string ReadStream(SocketRefT* sock, size_t wanted) {
        std::string data;
        char buffer[4096];
        WaitFor([&] {
            int32_t got = SocketRecvfrom(sock, buffer, sizeof(buffer), 0, nullptr, nullptr);
            if (got > 0) {
                data.append(buffer, (size_t)got);
            }
            return data.size() >= wanted || got < 0;
        });
        return data;
    }
    // Sends from the current offset until all bytes are accepted. A result of zero is tried again,
    // while a negative one records a failure and ends the wait at once.
    static bool SendAll(SocketRefT* sock, const std::string& data) {
        size_t sent = 0;
        WaitFor([&] {
            int32_t n = SocketSendto(sock, data.data() + sent, (int32_t)(data.size() - sent), 0, nullptr, 0);
            if (n > 0) {
                sent += (size_t)n;
            }
            if (n < 0) {
                ADD_FAILURE() << "send failed with " << n;
            }
            return sent == data.size() || n < 0;
        });
        return sent == data.size();
    }
};

} // namespace

TEST_F(SocketLayerTest, StartsOnceAndStopsOnce) {
    EXPECT_EQ(SocketCreate(0, 0, 0), -1);
    // The idle thread starts on its own schedule, so its running state is awaited and not expected
    // right after the start.
    EXPECT_TRUE(WaitFor([] { return NetLibIdleThreadState() == 1; }));
}

TEST_F(SocketLayerTest, StreamEchoOverDualStackSocket) {
    EchoPeer peer(SOCK_STREAM);
    SocketRefT* sock = SocketOpenDefault(0, SOCKET_TYPE_STREAM, 0);
    ASSERT_NE(sock, nullptr);
    SockaddrT addr = Loopback(peer.Port());
    // The connect may return before the connection stands, so only an error is ruled out here and
    // 'stat' reaching 1 marks the real completion.
    EXPECT_GE(SocketConnect(sock, &addr, sizeof(addr)), 0);
    ASSERT_TRUE(WaitFor([&] { return SocketInfo(sock, 'stat', 0, nullptr, 0) == 1; }));
    EXPECT_EQ(SocketControl(sock, 'ndly', 1, nullptr, nullptr), 0);

    // 5000 bytes do not fit the 4096-byte read buffer, so at least two receives are needed. The
    // repeating alphabet makes lost or swapped pieces show up in the comparison.
    std::string message(5000, 'x');
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = (char)('a' + i % 26);
    }
    ASSERT_TRUE(SendAll(sock, message));
    EXPECT_EQ(ReadStream(sock, message.size()), message);

    SockaddrT remote;
    EXPECT_EQ(SocketInfo(sock, 'peer', 0, &remote, sizeof(remote)), 0);
    // Whatever family the socket uses underneath, the peer is reported as a plain IPv4 address.
    EXPECT_EQ(SockaddrInGetAddr(&remote), 0x7f000001u);
    EXPECT_EQ(SockaddrInGetPort(&remote), peer.Port());
    SockaddrT local;
    EXPECT_EQ(SocketInfo(sock, 'bind', 0, &local, sizeof(local)), 0);
    EXPECT_EQ(local.family, SOCKET_AF_INET);
    EXPECT_NE(SockaddrInGetPort(&local), 0);
    int64_t handle = -1;
    EXPECT_EQ(SocketInfo(sock, 'sock', 0, &handle, sizeof(handle)), 0);
    EXPECT_GE(handle, 0);

    // the peer goes away: the connection reports closed and a receive says so
    peer.Hangup();
    EXPECT_TRUE(WaitFor([&] { return SocketInfo(sock, 'stat', 0, nullptr, 0) == -1; }));
    // An ordinary close by the peer leaves -1 here, whereas the refused connection in a later test
    // gives a SOCKERR code.
    EXPECT_EQ(SocketInfo(sock, 'serr', 0, nullptr, 0), -1);
    char buffer[16];
    EXPECT_EQ(SocketRecvfrom(sock, buffer, sizeof(buffer), 0, nullptr, nullptr), -1);

    EXPECT_EQ(SocketClose(sock), 0);
    // A second close of the same reference is answered with -1.
    EXPECT_EQ(SocketClose(sock), -1);
}

TEST_F(SocketLayerTest, StreamEchoWithReceiveThread) {
    EchoPeer peer(SOCK_STREAM);
    SocketRefT* sock = SocketOpenDefault(0, SOCKET_TYPE_STREAM, 0);
    ASSERT_NE(sock, nullptr);
    // Switched on before the connect, so the echoed bytes can pass through the receive thread and
    // its queue. The 20000 bytes need at least five reads of 4096.
    EXPECT_EQ(SocketControl(sock, 'arcv', 1, nullptr, nullptr), 0);
    SockaddrT addr = Loopback(peer.Port());
    EXPECT_GE(SocketConnect(sock, &addr, sizeof(addr)), 0);
    ASSERT_TRUE(WaitFor([&] { return SocketInfo(sock, 'stat', 0, nullptr, 0) == 1; }));
    std::string message(20000, 'q');
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = (char)('0' + i % 10);
    }
    ASSERT_TRUE(SendAll(sock, message));
    EXPECT_EQ(ReadStream(sock, message.size()), message);
    SocketClose(sock);
}

TEST_F(SocketLayerTest, ConnectToClosedPortFails) {
    // Binding and closing again yields a port number that was free a moment ago, so a connect to
    // it should find no listener.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in bound = {};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, (sockaddr*)&bound, sizeof(bound));
    socklen_t size = sizeof(bound);
    getsockname(probe, (sockaddr*)&bound, &size);
    close(probe);

    SocketRefT* sock = SocketOpenDefault(0, SOCKET_TYPE_STREAM, 0);
    SockaddrT addr = Loopback(ntohs(bound.sin_port));
    int32_t result = SocketConnect(sock, &addr, sizeof(addr));
    // The refusal may be reported by the connect itself or only afterwards, so both results are
    // accepted and the closed state is awaited.
    EXPECT_TRUE(result == 0 || result == SOCKERR_REFUSED) << result;
    EXPECT_TRUE(WaitFor([&] { return SocketInfo(sock, 'stat', 0, nullptr, 0) == -1; }));
    int32_t error = SocketInfo(sock, 'serr', 0, nullptr, 0);
    EXPECT_TRUE(error == SOCKERR_REFUSED || error == SOCKERR_OTHER) << error;
    SocketClose(sock);
}

TEST_F(SocketLayerTest, DatagramEchoThroughReceiveThread) {
    // The family is a layer-wide setting made before the open. Both rounds expect the same
    // results, which means the caller sees IPv4 addresses with either kind of socket underneath.
    for (int family : {SOCKET_AF_INET6, SOCKET_AF_INET}) {
        EchoPeer peer(SOCK_DGRAM);
        ASSERT_EQ(SocketControl(nullptr, 'afam', family, nullptr, nullptr), 0);
        SocketRefT* sock = SocketOpenDefault(0, SOCKET_TYPE_DGRAM, 0);
        ASSERT_NE(sock, nullptr);
        // Static so that the wait lambda without captures can read it below. It is therefore
        // shared by both rounds and has to be reset in each.
        static std::atomic<int> callbacks;
        callbacks = 0;
        SocketCallback(sock, SOCKET_CALLBACK_RECV, 0, &callbacks,
                       [](SocketRefT*, int32_t flags, void* data) -> int32_t {
                           if (flags == SOCKET_CALLBACK_RECV) {
                               ++*static_cast<std::atomic<int>*>(data);
                           }
                           return 0;
                       });
        SockaddrT any;
        SockaddrInit(&any, SOCKET_AF_INET);
        ASSERT_EQ(SocketBind(sock, &any, sizeof(any)), 0);
        ASSERT_EQ(SocketControl(sock, 'pque', 8, nullptr, nullptr), 0);
        SockaddrT to = Loopback(peer.Port());
        for (int i = 0; i < 3; ++i) {
            std::string text = "datagram " + std::to_string(i);
            EXPECT_EQ(SocketSendto(sock, text.data(), (int32_t)text.size(), 0, &to, sizeof(to)),
                      (int32_t)text.size());
            char buffer[64] = {};
            SockaddrT from;
            int32_t fromLength = 0;
            int32_t got = 0;
            ASSERT_TRUE(WaitFor(
                [&] {
                    got = SocketRecvfrom(sock, buffer, sizeof(buffer), 0, &from, &fromLength);
                    // Zero means nothing has arrived, so it keeps waiting. A negative result also
                    // ends the wait, and the text comparison then fails instead of the test
                    // sitting out the full 30 seconds.
                    return got != 0;
                },
                30000));
            EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), text);
            EXPECT_EQ(fromLength, SOCKET_ADDR_IN_LEN);
            EXPECT_EQ(from.family, SOCKET_AF_INET);
            EXPECT_EQ(SockaddrInGetAddr(&from), 0x7f000001u);
            EXPECT_EQ(SockaddrInGetPort(&from), peer.Port());
            EXPECT_NE(SockaddrInGetMisc(&from), 0u);
        }
        // Which reader takes an echoed datagram is a race: the caller reads it directly (no callback) while
        // the receive thread has not posted its receive yet, which under load can hold for every round above.
        // A datagram the caller does not read is taken by the receive thread alone and always calls back.
        const std::string last = "datagram for the receive thread";
        EXPECT_EQ(SocketSendto(sock, last.data(), (int32_t)last.size(), 0, &to, sizeof(to)),
                  (int32_t)last.size());
        EXPECT_TRUE(WaitFor([] { return callbacks >= 1; }, 30000));
        EXPECT_EQ(SocketInfo(sock, 'psiz', 0, nullptr, 0), 8);
        EXPECT_EQ(SocketClose(sock), 0);
    }
}

TEST_F(SocketLayerTest, QueueResizeWaitsForPendingReceive) {
    EchoPeer peer(SOCK_DGRAM);
    SocketRefT* sock = SocketOpenDefault(0, SOCKET_TYPE_DGRAM, 0);
    SockaddrT any;
    SockaddrInit(&any, SOCKET_AF_INET);
    ASSERT_EQ(SocketBind(sock, &any, sizeof(any)), 0);
    // the receive thread posts its receive once it sees the bound socket
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(SocketControl(sock, 'pque', 4, nullptr, nullptr), 0);
    // The new size is accepted but not applied yet, because the pending receive still uses a slot
    // of the old queue. Changing the queue now would pull that memory from under it.
    EXPECT_EQ(SocketInfo(sock, 'psiz', 0, nullptr, 0), 1);
    SockaddrT to = Loopback(peer.Port());
    EXPECT_EQ(SocketSendto(sock, "ping", 4, 0, &to, sizeof(to)), 4);
    // The echoed datagram completes the pending receive, and only then does the size become 4. The
    // read that follows shows that the datagram survived the change.
    EXPECT_TRUE(WaitFor([&] { return SocketInfo(sock, 'psiz', 0, nullptr, 0) == 4; }));
    char buffer[16];
    EXPECT_TRUE(
        WaitFor([&] { return SocketRecvfrom(sock, buffer, sizeof(buffer), 0, nullptr, nullptr) == 4; }));
    SocketClose(sock);
}

TEST_F(SocketLayerTest, VirtualPortsTakePushedPacketsOnly) {
    // The port has to be registered before the bind, because it is the bind to a registered port
    // that makes the socket virtual.
    ASSERT_EQ(SocketControl(nullptr, 'vadd', 5000, nullptr, nullptr), 0);
    SocketRefT* sock = SocketOpenDefault(0, SOCKET_TYPE_DGRAM, 0);
    SockaddrT addr;
    SockaddrInit(&addr, SOCKET_AF_INET);
    SockaddrInSetPort(&addr, 5000);
    EXPECT_EQ(SocketBind(sock, &addr, sizeof(addr)), 0);
    EXPECT_EQ(SocketInfo(sock, 'virt', 0, nullptr, 0), 1);
    EXPECT_EQ(SocketBind(sock, &addr, sizeof(addr)), SOCKERR_INVALID);
    SockaddrT bound;
    EXPECT_EQ(SocketInfo(sock, 'bind', 0, &bound, sizeof(bound)), 0);
    EXPECT_EQ(SockaddrInGetPort(&bound), 5000);
    SocketRefT* found = nullptr;
    // Finds the socket by its bound port alone and writes the reference to the caller's pointer.
    EXPECT_EQ(SocketInfo(nullptr, 'bndu', 5000, &found, sizeof(found)), 0);
    EXPECT_EQ(found, sock);

    char buffer[32];
    EXPECT_EQ(SocketRecvfrom(sock, buffer, sizeof(buffer), 0, nullptr, nullptr), 0);
    SockaddrT source = Loopback(7777);
    // For a push the value is the byte count, and the two pointers are the data and the source
    // address that the receiver will see.
    EXPECT_EQ(SocketControl(sock, 'push', 5, (void*)"hello", &source), 0);
    // One byte above the packet limit, the smallest size that must be refused.
    char big[SOCKET_PACKET_MAX + 1] = {};
    EXPECT_EQ(SocketControl(sock, 'push', sizeof(big), big, &source), -1);
    SockaddrT from;
    int32_t fromLength = 0;
    EXPECT_EQ(SocketRecvfrom(sock, buffer, sizeof(buffer), 0, &from, &fromLength), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(SockaddrInGetPort(&from), 7777);
    // A virtual socket receives only what is pushed to it, and sending from it is an error.
    EXPECT_EQ(SocketSendto(sock, "x", 1, 0, &source, sizeof(source)), SOCKERR_INVALID);
    SocketClose(sock);
    EXPECT_EQ(SocketControl(nullptr, 'vdel', 5000, nullptr, nullptr), 0);
    EXPECT_EQ(SocketControl(nullptr, 'vdel', 5000, nullptr, nullptr), -1);
    // Port 5000 was removed above, so ports 6000 to 6031 fill all 32 places and the next one is
    // refused.
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(SocketControl(nullptr, 'vadd', 6000 + i, nullptr, nullptr), 0);
    }
    EXPECT_EQ(SocketControl(nullptr, 'vadd', 7000, nullptr, nullptr), -1);
}

TEST_F(SocketLayerTest, SendCallbacksCanTakeTheData) {
    static std::atomic<int> calls;
    calls = 0;
    // Returning the length claims the data as sent, so the send below reports 3 bytes. A static
    // counter is needed because a plain function pointer cannot capture.
    SocketSendCallbackT* callback = [](SocketRefT*, int32_t, const uint8_t*, int32_t length, const SockaddrT*,
                                       void*) -> int32_t {
        ++calls;
        return length;
    };
    // Only its address matters: it is stored as the user pointer and read back through 'sdcu'.
    int marker = 0;
    ASSERT_EQ(SocketControl(nullptr, 'sdcb', 1, (void*)callback, &marker), 0);
    void* stored = nullptr;
    EXPECT_EQ(SocketInfo(nullptr, 'sdcf', 0, &stored, 8), 0);
    EXPECT_EQ(stored, (void*)callback);
    EXPECT_EQ(SocketInfo(nullptr, 'sdcu', 0, &stored, 8), 0);
    EXPECT_EQ(stored, &marker);
    SocketRefT* sock = SocketOpenDefault(0, SOCKET_TYPE_DGRAM, 0);
    SockaddrT to = Loopback(9);
    EXPECT_EQ(SocketSendto(sock, "abc", 3, 0, &to, sizeof(to)), 3);
    EXPECT_EQ(calls.load(), 1);
    // Turns the callbacks off for this socket only. The next send leaves the count at 1 although
    // the callback is still registered.
    EXPECT_EQ(SocketControl(sock, 'scbk', 0, nullptr, nullptr), 0);
    SocketSendto(sock, "abc", 3, 0, &to, sizeof(to));
    EXPECT_EQ(calls.load(), 1);
    // The value 1 registers and 0 removes. Removing the same pair again finds nothing and gives
    // -1.
    EXPECT_EQ(SocketControl(nullptr, 'sdcb', 0, (void*)callback, &marker), 0);
    EXPECT_EQ(SocketControl(nullptr, 'sdcb', 0, (void*)callback, &marker), -1);
    SocketClose(sock);
}

TEST_F(SocketLayerTest, SendRateLimitCutsToSegments) {
    EchoPeer peer(SOCK_STREAM);
    SocketRefT* sock = SocketOpenDefault(0, SOCKET_TYPE_STREAM, 0);
    SockaddrT addr = Loopback(peer.Port());
    SocketConnect(sock, &addr, sizeof(addr));
    ASSERT_TRUE(WaitFor([&] { return SocketInfo(sock, 'stat', 0, nullptr, 0) == 1; }));
    EXPECT_EQ(SocketControl(sock, 'maxs', 1000, nullptr, nullptr), 0);
    EXPECT_EQ(SocketInfo(sock, 'maxs', 0, nullptr, 0), 1000);
    std::string data(10000, 'r');
    // With a limit of 1000 the first send is cut to one segment, not refused. That uses up the
    // allowance, so the send right after it takes nothing and returns 0.
    EXPECT_EQ(SocketSendto(sock, data.data(), (int32_t)data.size(), 0, nullptr, 0), SOCKET_SEGMENT_SIZE);
    EXPECT_EQ(SocketSendto(sock, data.data(), (int32_t)data.size(), 0, nullptr, 0), 0);
    EXPECT_GT(SocketInfo(sock, 'rats', 0, nullptr, 0), 0);
    SocketClose(sock);
}

TEST_F(SocketLayerTest, Ipv6PeerReachedThroughVirtualAddress) {
    EchoPeer peer(SOCK_STREAM, AF_INET6);
    SockaddrIn6T loop = {};
    loop.family = SOCKET_AF_INET6;
    // Only the last byte is set, which is the IPv6 loopback address ::1 that the peer listens on.
    loop.addr[15] = 1;
    // Yields the 32-bit address under which IPv4-style calls can reach the IPv6 peer. It has to be
    // released with '-ip6' at the end.
    int32_t virt = SocketControl(nullptr, '+ip6', sizeof(loop), &loop, nullptr);
    ASSERT_GT(virt, 0);
    EXPECT_EQ((uint32_t)virt >> 24, 0u);
    SockaddrIn6T stored = {};
    EXPECT_EQ(SocketInfo(nullptr, '?ip6', virt, &stored, sizeof(stored)), 1);
    EXPECT_EQ(stored.addr[15], 1);

    SocketRefT* sock = SocketOpenDefault(0, SOCKET_TYPE_STREAM, 0);
    SockaddrT addr;
    SockaddrInit(&addr, SOCKET_AF_INET);
    SockaddrInSetAddr(&addr, (uint32_t)virt);
    SockaddrInSetPort(&addr, peer.Port());
    EXPECT_GE(SocketConnect(sock, &addr, sizeof(addr)), 0);
    ASSERT_TRUE(WaitFor([&] { return SocketInfo(sock, 'stat', 0, nullptr, 0) == 1; }));
    ASSERT_TRUE(SendAll(sock, "over six"));
    EXPECT_EQ(ReadStream(sock, 8), "over six");
    SockaddrT remote;
    EXPECT_EQ(SocketInfo(sock, 'peer', 0, &remote, sizeof(remote)), 0);
    // The peer is reported by its virtual address, so the caller can compare it with the one it
    // connected to.
    EXPECT_EQ(SockaddrInGetAddr(&remote), (uint32_t)virt);
    SocketClose(sock);
    EXPECT_EQ(SocketControl(nullptr, '-ip6', sizeof(loop), &loop, nullptr), 0);
    // After the release the address no longer resolves, and the query changes from 1 to 0.
    EXPECT_EQ(SocketInfo(nullptr, '?ip6', virt, &stored, sizeof(stored)), 0);
}

TEST_F(SocketLayerTest, LookupOfDottedTextNeedsNoThread) {
    SocketLookupT* lookup = SocketLookup("10.0.0.1", 5000);
    ASSERT_NE(lookup, nullptr);
    // Dotted text is converted during the call itself, so the record is complete on return and no
    // wait is needed.
    EXPECT_EQ(SocketLookupDone(lookup), 1);
    EXPECT_EQ(lookup->threadDone, 1);
    EXPECT_EQ(lookup->address, 0x0a000001u);
    // The function pointer in the record gives the same answer as SocketLookupDone.
    EXPECT_EQ(lookup->Done(lookup), 1);
    lookup->Free(lookup);
    EXPECT_EQ(SocketLookup("10.0.0.1", -1), nullptr);
}

TEST_F(SocketLayerTest, LookupOfLocalhostUsesThreadThenCache) {
    // holding the global section keeps the first lookup pending while the second joins it
    NetLibCritEnter(nullptr);
    SocketLookupT* first = SocketLookup("localhost", 5000);
    SocketLookupT* second = SocketLookup("localhost", 5000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // Each of the two callers holds one count, and the third belongs to the lookup still in
    // progress. The record therefore cannot disappear while work on it is pending.
    EXPECT_EQ(first->refCount, 3);
    EXPECT_EQ(SocketLookupDone(first), 0);
    // Must be left before waiting, since the lookup cannot finish while this thread holds the
    // section.
    NetLibCritLeave(nullptr);
    ASSERT_TRUE(WaitFor([&] { return SocketLookupDone(first) != 0; }));
    EXPECT_EQ(SocketLookupDone(first), 1);
    EXPECT_EQ(first->address, 0x7f000001u);
    // Both names point to one record, but each call to SocketLookup took its own count and needs
    // its own free.
    SocketLookupFree(first);
    SocketLookupFree(second);

    SocketLookupT* cached = SocketLookup("localhost", 5000);
    // Done without any wait, because the address now comes from the hostname cache filled by the
    // first lookup.
    EXPECT_EQ(SocketLookupDone(cached), 1);
    EXPECT_EQ(cached->address, 0x7f000001u);
    SocketLookupFree(cached);

    SocketLookupT* missing = SocketLookup("", 5000);
    ASSERT_NE(missing, nullptr);
    // Waits for any nonzero result, not for 1, because a failed lookup ends with -1.
    ASSERT_TRUE(WaitFor([&] { return SocketLookupDone(missing) != 0; }));
    EXPECT_EQ(SocketLookupDone(missing), -1);
    SocketLookupFree(missing);
}

TEST_F(SocketLayerTest, LocalAddressAndLayerSettings) {
    // toward a loopback destination the routed interface is the loopback one
    SockaddrT loop = Loopback(79);
    EXPECT_EQ(SocketLocalAddressFor(&loop, sizeof(loop)), 0x7f000001u);
    SockaddrT dest;
    SockaddrInit(&dest, 99);
    // Error codes travel through the unsigned address result, so they are compared as casts: -3
    // for an unknown family and -1 for a length that is too short.
    EXPECT_EQ(SocketLocalAddressFor(&dest, SOCKET_ADDR_IN_LEN), (uint32_t)-3);
    EXPECT_EQ(SocketLocalAddressFor(&dest, 8), (uint32_t)-1);
    // The address set here is read back in two ways, as the return value of 'addr' and in the
    // address structure filled by 'ladr'.
    EXPECT_EQ(SocketControl(nullptr, 'ladr', 0x0a0b0c0d, nullptr, nullptr), 0);
    EXPECT_EQ((uint32_t)SocketInfo(nullptr, 'addr', 0, nullptr, 0), 0x0a0b0c0du);
    SockaddrT ladr;
    SockaddrInit(&ladr, SOCKET_AF_INET);
    EXPECT_EQ(SocketInfo(nullptr, 'ladr', 0, &ladr, sizeof(ladr)), 0);
    EXPECT_EQ(SockaddrInGetAddr(&ladr), 0x0a0b0c0du);
    EXPECT_EQ(SocketControl(nullptr, 'afam', 7, nullptr, nullptr), -1);
    EXPECT_EQ(SocketInfo(nullptr, 'maxp', 0, nullptr, 0), SOCKET_PACKET_MAX);
    EXPECT_EQ(SocketControl(nullptr, 'what', 0, nullptr, nullptr), -1);
    EXPECT_EQ(SocketInfo(nullptr, 'what', 0, nullptr, 0), -1);
}

TEST(SocketLayerLifecycle, DestroyWaitsForRunningLookup) {
    ASSERT_EQ(SocketCreate(0, 0, 0), 0);
    SocketLookupT* lookup = SocketLookup("localhost", 1000);
    ASSERT_NE(lookup, nullptr);
    // Stopping right after the lookup was started means its thread may still be running. The
    // record stays the caller's and is freed only after the stop.
    EXPECT_EQ(SocketDestroy(0), 0);
    EXPECT_EQ(SocketDestroy(0), -1);
    // Once the layer is down, an open returns null and not a socket that could never work.
    EXPECT_EQ(SocketOpenDefault(0, SOCKET_TYPE_STREAM, 0), nullptr);
    lookup->Free(lookup);
}

TEST_F(SocketLayerTest, PollAndIntervalCallbacks) {
    static std::atomic<int> timerCalls, dataCalls;
    timerCalls = 0;
    dataCalls = 0;
    SocketCallbackT* callback = [](SocketRefT*, int32_t flags, void*) -> int32_t {
        // Any call without the receive flag counts as a timer call, so the two sources can be
        // checked separately.
        ++(flags == SOCKET_CALLBACK_RECV ? dataCalls : timerCalls);
        return 0;
    };
    EchoPeer peer(SOCK_DGRAM);
    SocketRefT* sock = SocketOpenDefault(0, SOCKET_TYPE_DGRAM, 0);
    // With the receive thread off, nothing but the poll and the caller can take the datagram,
    // which makes the count of one below exact.
    ASSERT_EQ(SocketControl(sock, 'arcv', 0, nullptr, nullptr), 0);
    SockaddrT any;
    SockaddrInit(&any, SOCKET_AF_INET);
    ASSERT_EQ(SocketBind(sock, &any, sizeof(any)), 0);
    SocketCallback(sock, SOCKET_CALLBACK_RECV, 60, nullptr, callback);
    // the idle thread calls it on its interval
    EXPECT_TRUE(WaitFor([] { return timerCalls >= 2; }));

    // The list has no length argument and ends at the null entry.
    SocketRefT* list[] = {sock, nullptr};
    EXPECT_EQ(SocketControl(nullptr, 'poll', 0, list, nullptr), 0);
    SockaddrT to = Loopback(peer.Port());
    EXPECT_EQ(SocketSendto(sock, "tick", 4, 0, &to, sizeof(to)), 4);
    // Waits up to 2000 ms for the echo and returns the number of ready sockets. The receive
    // callback runs during this call, so its count can be checked directly afterwards.
    EXPECT_EQ(SocketControl(nullptr, 'poll', 2000, list, nullptr), 1);
    EXPECT_EQ(dataCalls.load(), 1);
    char buffer[8];
    // The poll only reports the datagram and does not consume it, so all 4 bytes can still be
    // read.
    EXPECT_EQ(SocketRecvfrom(sock, buffer, sizeof(buffer), 0, nullptr, nullptr), 4);
    SocketClose(sock);
}

TEST_F(SocketLayerTest, SocketOptionsAndShutdown) {
    EchoPeer peer(SOCK_STREAM);
    SocketRefT* stream = SocketOpenDefault(0, SOCKET_TYPE_STREAM, 0);
    SocketRefT* dgram = SocketOpenDefault(0, SOCKET_TYPE_DGRAM, 0);
    // Each row lists the expected result for a stream and for a datagram socket. The first three
    // selectors apply to streams only and give -1 on a datagram socket. The pointer columns hold
    // plain numbers for 'keep', which takes its 30000 and 5000 through the pointer arguments.
    struct {
        int32_t selector, value;
        intptr_t pointer, pointer2;
        int32_t streamResult, dgramResult;
    } cases[] = {
        {'keep', 1, 30000, 5000, 0, -1}, {'nbio', 1, 0, 0, 0, -1},    {'ndly', 1, 0, 0, 0, -1},
        {'radr', 1, 0, 0, 0, 0},         {'rbuf', 65536, 0, 0, 0, 0}, {'sbuf', 65536, 0, 0, 0, 0},
        {'soli', 2, 0, 0, 0, 0},         {'spam', 3, 0, 0, 0, 0},     {'zzzz', 0, 0, 0, -1, -1},
        {'plat', 0, 0, 0, 0, 0},         {'pdev', 0, 0, 0, 0, 0},     {'plos', 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // A failure prints the selector in hex, one byte per letter, so 'keep' shows up as
        // 6b656570.
        EXPECT_EQ(SocketControl(stream, c.selector, c.value, (void*)c.pointer, (void*)c.pointer2),
                  c.streamResult)
            << std::hex << c.selector;
        EXPECT_EQ(SocketControl(dgram, c.selector, c.value, (void*)c.pointer, (void*)c.pointer2),
                  c.dgramResult)
            << std::hex << c.selector;
    }
    EXPECT_EQ(SocketInfo(stream, 'prot', 0, nullptr, 0), 0);
    // Default queue sizes differ by type: 8 for streams and 1 for datagrams, which is why the
    // datagram tests raise theirs with 'pque'.
    EXPECT_EQ(SocketInfo(stream, 'psiz', 0, nullptr, 0), 8);
    EXPECT_EQ(SocketInfo(dgram, 'psiz', 0, nullptr, 0), 1);
    // A datagram socket counts as ready without any connect.
    EXPECT_EQ(SocketInfo(dgram, 'stat', 0, nullptr, 0), 1);
    EXPECT_EQ(SocketInfo(stream, 'zzzz', 0, nullptr, 0), -1);

    SockaddrT addr = Loopback(peer.Port());
    SocketConnect(stream, &addr, sizeof(addr));
    ASSERT_TRUE(WaitFor([&] { return SocketInfo(stream, 'stat', 0, nullptr, 0) == 1; }));
    // our end stops sending: the echo peer sees the end and closes its side too
    EXPECT_EQ(SocketShutdown(stream, SOCKET_SHUTDOWN_SEND), 0);
    EXPECT_TRUE(WaitFor([&] { return SocketInfo(stream, 'stat', 0, nullptr, 0) == -1; }));
    SocketClose(stream);
    SocketClose(dgram);
}

// A caller polling a datagram socket reads past the receive thread when nothing is queued, while the thread
// queues what arrives between polls: both ways together keep the order and the source of every datagram.
// With simulated latency nothing is read early, and the queue resize the thread applies after its first
// receive keeps the datagram still held back.
TEST_F(SocketLayerTest, DatagramsKeepOrderWhetherQueuedOrReadDirectly) {
    for (int latencyMs : {0, 150}) {
        int plain = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(plain, 0);
        sockaddr_in plainAddr = {};
        plainAddr.sin_family = AF_INET;
        plainAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(plain, (sockaddr*)&plainAddr, sizeof(plainAddr)), 0);
        socklen_t size = sizeof(plainAddr);
        ASSERT_EQ(getsockname(plain, (sockaddr*)&plainAddr, &size), 0);
        const uint16_t plainPort = ntohs(plainAddr.sin_port);

        SocketRefT* sock = SocketOpenDefault(0, SOCKET_TYPE_DGRAM, 0);
        ASSERT_NE(sock, nullptr);
        SockaddrT any;
        SockaddrInit(&any, SOCKET_AF_INET);
        ASSERT_EQ(SocketBind(sock, &any, sizeof(any)), 0);
        ASSERT_EQ(SocketControl(sock, 'pque', 64, nullptr, nullptr), 0);
        ASSERT_EQ(SocketControl(sock, 'plat', latencyMs, nullptr, nullptr), 0);
        SockaddrT to = Loopback(plainPort);
        // The first datagram goes from the SDK socket to the plain one, whose receive thereby
        // learns the address to send back to.
        ASSERT_EQ(SocketSendto(sock, "hello", 5, 0, &to, sizeof(to)), 5);
        sockaddr_storage sdkAddr;
        socklen_t sdkSize = sizeof(sdkAddr);
        char hello[16];
        ASSERT_EQ(recvfrom(plain, hello, sizeof(hello), 0, (sockaddr*)&sdkAddr, &sdkSize), 5);

        // below the queue size: the system socket never overflows while the caller is slow
        const int total = latencyMs == 0 ? 48 : 20;
        // next is the number of the datagram expected now. It advances only after a correct read,
        // so a gap, a swap or a duplicate fails at the first wrong one.
        int next = 0;
        int sent = 0;
        std::string failure;
        // Indexed by datagram number. With 150 ms of latency a datagram may come no sooner than
        // 145 ms after its entry; with none the bound is -5 ms and cannot fail.
        std::vector<std::chrono::steady_clock::time_point> sendTimes;
        // Drains what is available and stops at the first problem. It notes the problem in failure
        // instead of asserting, so the send loop and the wait below can both end early on it.
        auto readAll = [&] {
            for (;;) {
                char buffer[64] = {};
                SockaddrT from;
                int32_t fromLength = 0;
                int32_t got = SocketRecvfrom(sock, buffer, sizeof(buffer), 0, &from, &fromLength);
                if (got <= 0) {
                    if (got < 0) {
                        failure = "receive failed with " + std::to_string(got);
                    }
                    return;
                }
                std::string expected = "datagram " + std::to_string(next);
                if (std::string(buffer, (size_t)got) != expected || SockaddrInGetPort(&from) != plainPort ||
                    SockaddrInGetAddr(&from) != 0x7f000001u) {
                    failure = "got '" + std::string(buffer, (size_t)got) + "' instead of '" + expected + "'";
                    return;
                }
                // ticks count whole milliseconds: allow a few of rounding
                if (std::chrono::steady_clock::now() - sendTimes[(size_t)next] <
                    std::chrono::milliseconds(latencyMs - 5)) {
                    failure = expected + " came before its simulated latency";
                    return;
                }
                ++next;
            }
        };
        for (; sent < total && failure.empty(); ++sent) {
            std::string text = "datagram " + std::to_string(sent);
            sendTimes.push_back(std::chrono::steady_clock::now());
            ASSERT_EQ(sendto(plain, text.data(), text.size(), 0, (sockaddr*)&sdkAddr, sdkSize),
                      (ssize_t)text.size());
            // reads race with the receive thread: sometimes before it posts, sometimes after it queued
            if (sent % 3 != 2) {
                readAll();
            }
        }
        // Picks up what the skipped reads left behind and, with latency, what is still held back.
        EXPECT_TRUE(WaitFor(
            [&] {
                readAll();
                return next == total || !failure.empty();
            },
            30000));
        EXPECT_EQ(failure, "");
        EXPECT_EQ(next, total);
        EXPECT_EQ(SocketClose(sock), 0);
        close(plain);
    }
}

namespace {

// A plain loopback datagram socket that sends to the SDK socket.
struct PlainDatagramSender {
    PlainDatagramSender() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr*)&addr, sizeof(addr));
    }
    ~PlainDatagramSender() { close(fd); }
    // True only if the system took the whole text in one datagram.
    bool SendTo(uint16_t port, const std::string& text) const {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        return sendto(fd, text.data(), text.size(), 0, (sockaddr*)&to, sizeof(to)) == (ssize_t)text.size();
    }
    int fd = -1;
};

// A datagram socket bound to a loopback port, once the receive thread has reserved a slot for its receive
// (the queue's high-water mark shows the reservation).
SocketRefT* OpenDatagramWithPendingReceive(uint16_t* port) {
    SocketRefT* sock = SocketOpenDefault(0, SOCKET_TYPE_DGRAM, 0);
    if (sock == nullptr) {
        return nullptr;
    }
    // Port 0 leaves the choice to the system, and the number actually bound is read back through
    // 'bind'.
    SockaddrT local = Loopback(0);
    SockaddrT bound;
    // Each step runs only if the one before it succeeded. On any failure the socket is closed
    // here, so the caller has something to close only when it gets a non-null result.
    if (SocketBind(sock, &local, sizeof(local)) != 0 ||
        SocketInfo(sock, 'bind', 0, &bound, sizeof(bound)) != 0 ||
        !WaitFor([&] { return SocketInfo(sock, 'pmax', 0, nullptr, 0) >= 1; }, 30000)) {
        SocketClose(sock);
        return nullptr;
    }
    *port = SockaddrInGetPort(&bound);
    return sock;
}

// Waits until a receive gives anything but zero. A failure comes back as text such as "result -1",
// and a timeout as "result 0", so a failed comparison shows the reason. The port is written only
// when a datagram was read.
std::string ReadDatagram(SocketRefT* sock, uint16_t* fromPort = nullptr) {
    char buffer[64] = {};
    SockaddrT from;
    int32_t fromLength = 0;
    int32_t got = 0;
    WaitFor(
        [&] {
            got = SocketRecvfrom(sock, buffer, sizeof(buffer), 0, &from, &fromLength);
            return got != 0;
        },
        30000);
    if (got > 0 && fromPort != nullptr) {
        *fromPort = SockaddrInGetPort(&from);
    }
    return got > 0 ? std::string(buffer, (size_t)got) : "result " + std::to_string(got);
}

} // namespace

// Asynchronous receiving switched off and on again with a queue resize in between: the receive that was
// pending must not land in the queue that the resize freed.
TEST_F(SocketLayerTest, QueueResizeAfterAsyncReceiveOffKeepsThePendingReceiveSafe) {
    uint16_t port = 0;
    SocketRefT* sock = OpenDatagramWithPendingReceive(&port);
    ASSERT_NE(sock, nullptr);
    ASSERT_EQ(SocketControl(sock, 'arcv', 0, nullptr, nullptr), 0);
    ASSERT_EQ(SocketControl(sock, 'pque', 4, nullptr, nullptr), 0);
    // With asynchronous receiving off the new size applies at once, unlike the resize during a
    // pending receive, which has to wait.
    EXPECT_EQ(SocketInfo(sock, 'psiz', 0, nullptr, 0), 4);
    ASSERT_EQ(SocketControl(sock, 'arcv', 1, nullptr, nullptr), 0);
    PlainDatagramSender sender;
    // Sent only after receiving is back on, so the datagram must arrive through the new queue.
    ASSERT_TRUE(sender.SendTo(port, "after the resize"));
    EXPECT_EQ(ReadDatagram(sock), "after the resize");
    EXPECT_EQ(SocketClose(sock), 0);
}

// A packet pushed while the receive thread has a receive pending keeps its bytes, and comes before the
// datagram that arrives after it.
TEST_F(SocketLayerTest, PushedPacketIsNotOverwrittenByAPendingReceive) {
    uint16_t port = 0;
    SocketRefT* sock = OpenDatagramWithPendingReceive(&port);
    ASSERT_NE(sock, nullptr);
    static std::atomic<int> callbacks;
    callbacks = 0;
    SocketCallback(sock, SOCKET_CALLBACK_RECV, 0, nullptr, [](SocketRefT*, int32_t flags, void*) -> int32_t {
        if (flags == SOCKET_CALLBACK_RECV) {
            ++callbacks;
        }
        return 0;
    });
    SockaddrT source = Loopback(7777);
    // The helper returned once a slot was reserved for the pending receive, so this push has to
    // use a different slot.
    ASSERT_EQ(SocketControl(sock, 'push', 6, (void*)"pushed", &source), 0);
    PlainDatagramSender sender;
    ASSERT_TRUE(sender.SendTo(port, "arrived later"));
    // gives a receive that would write over the pushed packet the chance to do so (it calls back when it
    // does); the pushed packet must come out whole either way
    WaitFor([] { return callbacks >= 2; }, 1000);
    uint16_t fromPort = 0;
    // The source port 7777 belongs to no real sender here, so it proves that the address was kept
    // along with the bytes.
    EXPECT_EQ(ReadDatagram(sock, &fromPort), "pushed");
    EXPECT_EQ(fromPort, 7777);
    EXPECT_EQ(ReadDatagram(sock), "arrived later");
    EXPECT_EQ(SocketClose(sock), 0);
}

// A lookup record still held when the layer stops stays valid until its holder lets it go.
TEST(SocketLayerLifecycle, LookupHeldAcrossDestroyStaysValidUntilFreed) {
    ASSERT_EQ(SocketCreate(0, 0, 0), 0);
    SocketLookupT* lookup = SocketLookup("localhost", 1000);
    ASSERT_NE(lookup, nullptr);
    EXPECT_EQ(SocketDestroy(0), 0);
    // After the stop the lookup must have ended, but success and failure are both accepted, so
    // only the pending value 0 is ruled out.
    EXPECT_NE(lookup->Done(lookup), 0);
    // Freed through the record's own function pointer after the layer has stopped, so the free
    // must not depend on a running layer.
    lookup->Free(lookup);
}
