#pragma once

// What another local user's processes can do to a server's listener with plain TCP connections: a
// burst of connections each process holds until stopped, and a flood of connections closed as soon
// as they are made. And the listener's queue, as the kernel reports it.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/OtherUser.h"

namespace vyx::test {

// Connections queued on the loopback listeners of `port` (IPv4 and IPv6) and not accepted yet:
// the receive queue the kernel lists for a listening socket.
inline long listenQueue(uint16_t port) {
    long queued = 0;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line); // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A" ||
                std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) {
                continue;
            }
            const size_t split = queues.find(':');
            if (split != std::string::npos) {
                queued += std::strtol(queues.c_str() + split + 1, nullptr, 16);
            }
        }
    }
    return queued;
}

// Waits (at most `seconds`) until nothing is queued on the listener of `port`; what is queued then.
inline long waitForEmptyListenQueue(uint16_t port, int seconds) {
    long queued = listenQueue(port);
    for (int i = 0; i < seconds * 10 && queued > 0; ++i) {
        const timespec moment{0, 100 * 1000 * 1000};
        nanosleep(&moment, nullptr);
        queued = listenQueue(port);
    }
    return queued;
}

// Processes of another user, each opening `each` plain connections to 127.0.0.1:`port` at once
// and holding them (whatever the server does with them) until stopped, at most kMaxSeconds.
class ConnectionBurst {
public:
    static constexpr int kMaxSeconds = 120;

    ConnectionBurst() = default;
    ConnectionBurst(const ConnectionBurst&) = delete;
    ConnectionBurst& operator=(const ConnectionBurst&) = delete;
    ~ConnectionBurst() { stop(); }

    bool start(const UserIds& user, uint16_t port, int processes, int each) {
        if (pipe2(mReady, O_CLOEXEC) != 0 || pipe2(mHold, O_CLOEXEC) != 0) {
            return false;
        }
        for (int p = 0; p < processes; ++p) {
            const int ready = mReady[1];
            const int hold = mHold[0];
            const int keep = mHold[1];
            const pid_t child = forkAsUser(user, [=] {
                close(keep);
                // In the child: system calls only.
                rlimit limit{};
                if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
                    limit.rlim_cur = limit.rlim_max;
                    setrlimit(RLIMIT_NOFILE, &limit);
                }
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(port);
                int made = 0;
                for (int i = 0; i < each; ++i) {
                    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                        ++made;
                    }
                }
                const char byte = made == each ? 1 : 0;
                (void)write(ready, &byte, 1);
                pollfd released{hold, POLLIN, 0};
                (void)poll(&released, 1, kMaxSeconds * 1000);
            });
            if (child <= 0) {
                return false;
            }
            mChildren.push_back(child);
        }
        return true;
    }

    // Waits until every process has made its connections; false when one could not make them all.
    bool waitUntilConnected() {
        bool all = true;
        for (size_t i = 0; i < mChildren.size(); ++i) {
            pollfd readable{mReady[0], POLLIN, 0};
            char byte = 0;
            all = all && poll(&readable, 1, 60 * 1000) == 1 && read(mReady[0], &byte, 1) == 1 && byte == 1;
        }
        return all;
    }

    void stop() {
        for (int* fd : {&mReady[0], &mReady[1], &mHold[0], &mHold[1]}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
        for (const pid_t child : mChildren) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        mChildren.clear();
    }

private:
    int mReady[2] = {-1, -1};
    int mHold[2] = {-1, -1};
    std::vector<pid_t> mChildren;
};

// A process of another user that connects to 127.0.0.1:`port` and closes the connection at once,
// as fast as it can, until stopped (at most kMaxSeconds): its connections are queued by a peer
// that is gone before they are accepted.
class ConnectAndCloseFlood {
public:
    static constexpr int kMaxSeconds = 120;

    ConnectAndCloseFlood() = default;
    ConnectAndCloseFlood(const ConnectAndCloseFlood&) = delete;
    ConnectAndCloseFlood& operator=(const ConnectAndCloseFlood&) = delete;
    ~ConnectAndCloseFlood() { stop(); }

    bool start(const UserIds& user, uint16_t port) {
        mPid = forkAsUser(user, [port] {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            timespec started{};
            clock_gettime(CLOCK_MONOTONIC, &started);
            for (;;) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                if (now.tv_sec - started.tv_sec > kMaxSeconds) {
                    return;
                }
                const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (s < 0) {
                    continue;
                }
                (void)connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
                close(s);
            }
        });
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
    pid_t mPid = -1;
};

// A process's descriptor limits as "<soft> <hard>".
inline std::string openFileLimits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(14));
            std::string soft;
            std::string hard;
            fields >> soft >> hard;
            return soft + " " + hard;
        }
    }
    return std::string();
}

} // namespace vyx::test
