// Socket layer and formatted output against the plain system calls and the C library.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "netsdk/platform/netlib.h"
#include "netsdk/socket/socket.h"

namespace {

// Compares SDK sockets and formatting with direct system calls and snprintf doing the same job.
// Each socket benchmark starts a Peer, whose own thread serves a loopback port, and drives it with
// 64 KiB stream chunks or 512-byte datagrams. The SDK variants call SocketCreate first and
// SocketDestroy last, and add waiting loops because their sockets do not block. Socket results use
// real time, since much of the work happens in the peer thread or is spent waiting.
constexpr size_t kChunk = 64 * 1024;

// A loopback peer: a TCP sink that discards, or a UDP echo.
class Peer {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back. A
    // stream socket is already listening when the constructor returns, so a client can connect
    // before the thread first polls.
    explicit Peer(int type) : mType(type) {
        mFd = socket(AF_INET, type, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mFd, (sockaddr*)&addr, sizeof(addr));
        socklen_t size = sizeof(addr);
        getsockname(mFd, (sockaddr*)&addr, &size);
        mPort = ntohs(addr.sin_port);
        if (type == SOCK_STREAM) {
            listen(mFd, 4);
        }
        // Started last, because Run uses the descriptor and type set up before it.
        mThread = std::thread([this] { Run(); });
    }
    ~Peer() {
        // The order is flag, join, close: the thread still polls the descriptor until it notices
        // the flag, after at most about 20 ms when idle.
        mStop = true;
        mThread.join();
        close(mFd);
    }
    uint16_t Port() const { return mPort; }

private:
    void Run() {
        std::vector<char> buffer(kChunk * 4);
        std::vector<int> conns;
        while (!mStop) {
            // Rebuilt on each pass: entry 0 is the peer's own socket and the accepted connections
            // follow from index 1.
            std::vector<pollfd> fds;
            fds.push_back({mFd, POLLIN, 0});
            for (int c : conns) {
                fds.push_back({c, POLLIN, 0});
            }
            // The timeout brings the loop back to check mStop even when no traffic arrives.
            if (poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            if (fds[0].revents & POLLIN) {
                if (mType == SOCK_STREAM) {
                    // The new connection is missing from this pass's poll list, so it is first
                    // read on the next pass.
                    conns.push_back(accept(mFd, nullptr, nullptr));
                } else {
                    sockaddr_storage from;
                    socklen_t size = sizeof(from);
                    ssize_t got = recvfrom(mFd, buffer.data(), buffer.size(), 0, (sockaddr*)&from, &size);
                    // Sends back exactly the bytes received, to whoever sent them; an empty
                    // datagram is echoed as well.
                    if (got >= 0) {
                        sendto(mFd, buffer.data(), (size_t)got, 0, (sockaddr*)&from, size);
                    }
                }
            }
            // Walks the poll list and not conns, so erasing a closed connection does not disturb
            // the loop.
            for (size_t i = 1; i < fds.size(); ++i) {
                // A hang-up is handled by reading as well: pending data is drained first, and a
                // result of 0 or less then removes the connection.
                if (fds[i].revents & (POLLIN | POLLHUP)) {
                    if (recv(fds[i].fd, buffer.data(), buffer.size(), 0) <= 0) {
                        close(fds[i].fd);
                        conns.erase(std::find(conns.begin(), conns.end(), fds[i].fd));
                    }
                }
            }
        }
        // Closes connections whose clients were still open when the stop flag was seen.
        for (int c : conns) {
            close(c);
        }
    }
    int mType;
    int mFd;
    uint16_t mPort = 0;
    // Atomic because the destructor writes it while the peer thread reads it.
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

sockaddr_in PlainLoopback(uint16_t port) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    // System calls expect port and address in network byte order, hence the conversions.
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

SockaddrT SdkLoopback(uint16_t port) {
    SockaddrT addr;
    SockaddrInit(&addr, SOCKET_AF_INET);
    SockaddrInSetAddr(&addr, 0x7f000001u);
    SockaddrInSetPort(&addr, port);
    return addr;
}

void BM_StreamSend_Plain(benchmark::State& state) {
    Peer peer(SOCK_STREAM);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = PlainLoopback(peer.Port());
    connect(fd, (sockaddr*)&addr, sizeof(addr));
    std::vector<char> chunk(kChunk, 'p');
    for (auto _ : state) {
        // send may accept only part of a chunk, so the loop goes on until all 65536 bytes are
        // handed over. MSG_NOSIGNAL turns a broken connection into an error return instead of a
        // signal that ends the process.
        for (size_t sent = 0; sent < chunk.size();) {
            ssize_t n = send(fd, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                state.SkipWithError("send failed");
                break;
            }
            sent += (size_t)n;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
    close(fd);
}
BENCHMARK(BM_StreamSend_Plain)->UseRealTime();

void BM_StreamSend_Sdk(benchmark::State& state) {
    Peer peer(SOCK_STREAM);
    SocketCreate(0, 0, 0);
    SocketRefT* sock = SocketOpenDefault(0, SOCKET_TYPE_STREAM, 0);
    SockaddrT addr = SdkLoopback(peer.Port());
    SocketConnect(sock, &addr, sizeof(addr));
    // The connect completes in the background; a status of 0 means still pending. Waiting here
    // keeps the connection set-up out of the timing.
    while (SocketInfo(sock, 'stat', 0, nullptr, 0) == 0) {
        std::this_thread::yield();
    }
    int64_t handle = -1;
    // Fetches the system descriptor, which poll needs further down when the send buffer is full.
    SocketInfo(sock, 'sock', 0, &handle, sizeof(handle));
    std::vector<char> chunk(kChunk, 's');
    for (auto _ : state) {
        for (size_t sent = 0; sent < chunk.size();) {
            int32_t n =
                SocketSendto(sock, chunk.data() + sent, (int32_t)(chunk.size() - sent), 0, nullptr, 0);
            if (n < 0) {
                state.SkipWithError("send failed");
                break;
            }
            // Zero means no room, not failure. After the wait of at most 100 ms, sent grows by 0
            // and the same bytes are offered again.
            if (n == 0) {
                // non-blocking: wait for room like a blocking send would
                pollfd entry = {(int)handle, POLLOUT, 0};
                poll(&entry, 1, 100);
            }
            sent += (size_t)n;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
    // The socket is closed before the socket layer it was opened from is shut down.
    SocketClose(sock);
    SocketDestroy(0);
}
BENCHMARK(BM_StreamSend_Sdk)->UseRealTime();

void BM_DatagramRoundTrip_Plain(benchmark::State& state) {
    Peer peer(SOCK_DGRAM);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = PlainLoopback(peer.Port());
    char payload[512] = {};
    char reply[1500];
    for (auto _ : state) {
        sendto(fd, payload, sizeof(payload), 0, (sockaddr*)&addr, sizeof(addr));
        // Blocks until the echo arrives, so one datagram is in flight at a time and an item is one
        // full round trip.
        recv(fd, reply, sizeof(reply), 0);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    close(fd);
}
BENCHMARK(BM_DatagramRoundTrip_Plain)->UseRealTime();

void BM_DatagramRoundTrip_Sdk(benchmark::State& state) {
    Peer peer(SOCK_DGRAM);
    SocketCreate(0, 0, 0);
    SocketRefT* sock = SocketOpenDefault(0, SOCKET_TYPE_DGRAM, 0);
    SockaddrT any;
    SockaddrInit(&any, SOCKET_AF_INET);
    // Binds before the first send, so the socket has its local address before replies come back.
    SocketBind(sock, &any, sizeof(any));
    SocketControl(sock, 'pque', 16, nullptr, nullptr);
    SockaddrT to = SdkLoopback(peer.Port());
    char payload[512] = {};
    char reply[1500];
    for (auto _ : state) {
        SocketSendto(sock, payload, sizeof(payload), 0, &to, sizeof(to));
        int32_t got = 0;
        // Zero means nothing has arrived yet. The cap of ten million tries keeps a lost datagram
        // from hanging the benchmark.
        for (int spins = 0; got == 0 && spins < 10000000; ++spins) {
            got = SocketRecvfrom(sock, reply, sizeof(reply), 0, nullptr, nullptr);
            if (got == 0) {
                // the SDK has no blocking receive: poll as a caller's update loop would
                std::this_thread::yield();
            }
        }
        // Covers both outcomes without a reply: 0 when the tries ran out, negative on a receive
        // error.
        if (got <= 0) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    SocketClose(sock);
    SocketDestroy(0);
}
BENCHMARK(BM_DatagramRoundTrip_Sdk)->UseRealTime();

void BM_Format_Snprintf(benchmark::State& state) {
    char buffer[256];
    for (auto _ : state) {
        // Exercises padding, hex and 64-bit output: 0xbeef prints as 0000beef, "segment" gets five
        // trailing spaces to reach twelve, and 1460 gets one leading space to reach five.
        int n = snprintf(buffer, sizeof(buffer), "%s:%d [%08x] %-12s|%5u %lld", "host.example", 443, 0xbeefu,
                         "segment", 1460u, 1234567890123LL);
        benchmark::DoNotOptimize(n);
        // The buffer is marked as used along with the length; otherwise the compiler could discard
        // the formatted text.
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_Format_Snprintf);

void BM_Format_NetLibSnprintf(benchmark::State& state) {
    char buffer[256];
    for (auto _ : state) {
        // Format and arguments must stay the same as in the snprintf benchmark, or the two times
        // no longer compare.
        int32_t n = NetLibSnprintf(buffer, sizeof(buffer), "%s:%d [%08x] %-12s|%5u %lld", "host.example", 443,
                                   0xbeefu, "segment", 1460u, 1234567890123LL);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_Format_NetLibSnprintf);

} // namespace

BENCHMARK_MAIN();
