#pragma once

// A process holding many plain TCP connections to a port, sending nothing, each opened again as soon
// as the server closes it: what a local program without a certificate can do to a server.

#include <array>
#include <csignal>
#include <cstdint>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/OtherUser.h"

namespace vyx::test {

class BareConnections {
public:
    static constexpr int kMax = 1024;
    // Runs at most this long, in case the test never stops it.
    static constexpr int kMaxSeconds = 300;

    BareConnections() = default;
    BareConnections(const BareConnections&) = delete;
    BareConnections& operator=(const BareConnections&) = delete;
    ~BareConnections() { stop(); }

    // `count` connections (at most kMax) to 127.0.0.1:`port` from a child running as `user`.
    bool start(const UserIds& user, uint16_t port, int count) {
        mCount = count < kMax ? count : kMax;
        mPort = port;
        mPid = forkAsUser(user, [this] { run(); });
        return mPid > 0;
    }

    void stop() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
            mPid = -1;
        }
    }

private:
    int open() const {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) {
            return -1;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(mPort);
        (void)::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        return s;
    }

    // In the child: system calls only.
    void run() {
        timespec started{};
        clock_gettime(CLOCK_MONOTONIC, &started);
        for (int i = 0; i < mCount; ++i) {
            mPolls[i] = {open(), POLLIN | POLLRDHUP, 0};
        }
        for (;;) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - started.tv_sec > kMaxSeconds) {
                return;
            }
            if (poll(mPolls.data(), static_cast<nfds_t>(mCount), 1000) < 0) {
                continue;
            }
            for (int i = 0; i < mCount; ++i) {
                if (mPolls[i].fd < 0 || mPolls[i].revents != 0) {
                    // Closed by the server (or never connected): opened again at once.
                    if (mPolls[i].fd >= 0) {
                        close(mPolls[i].fd);
                    }
                    mPolls[i].fd = open();
                    mPolls[i].revents = 0;
                }
            }
        }
    }

    std::array<pollfd, kMax> mPolls{};
    int mCount = 0;
    uint16_t mPort = 0;
    pid_t mPid = -1;
};

} // namespace vyx::test
