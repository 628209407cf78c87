// What a new loopback connection costs the connection guard (its accept, and telling the user at
// the other end for the calls that come over it) while 1,000 processes of another user live, each
// of which connected once, against the same with none. The guard asks the kernel about the peer's
// socket only: nothing it does depends on the processes that run.
// And how long the guard takes to empty a listener's queue of a burst of 2,700 connections of
// another user (three processes holding 900 each, far over its share), accepting as the gRPC
// library does: from an edge-triggered epoll set, until the guard reports nothing to accept.
//   online_peer_lookup_bench --benchmark_repetitions=5
// As root the processes run as another user (uid 65534); otherwise as this one.
#include <benchmark/benchmark.h>

#include <csignal>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "online/grpc/CallerShares.h"
#include "online/grpc/ConnectionGuard.h"

namespace {

constexpr uid_t kOtherUser = 65534;

struct Listener {
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        (void)bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        (void)getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        (void)listen(fd, 4096);
    }
    ~Listener() { close(fd); }
    int fd = -1;
    sockaddr_in address{};
};

// Children that each connect to the listener once, close, and wait to be ended.
std::vector<pid_t> startProcesses(const Listener& listener, int count) {
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)) {
                _exit(1);
            }
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            (void)connect(s, reinterpret_cast<const sockaddr*>(&listener.address), sizeof(listener.address));
            close(s);
            pause();
            _exit(0);
        }
        if (child < 0) {
            break;
        }
        children.push_back(child);
    }
    return children;
}

// Accepts (through the guard) whatever the processes left queued.
void drain(const Listener& listener) {
    for (int i = 0; i < 100000; ++i) {
        const int fd = vyx::services::ipc::guardedAccept(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            pollfd waiting{listener.fd, POLLIN, 0};
            if (poll(&waiting, 1, 200) != 1) {
                return;
            }
            continue;
        }
        close(fd);
    }
}

void BM_NewConnection(benchmark::State& state) {
    vyx::services::ipc::installConnectionGuard();
    Listener listener;
    const std::vector<pid_t> children = startProcesses(listener, static_cast<int>(state.range(0)));
    drain(listener);
    int told = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        (void)connect(client, reinterpret_cast<const sockaddr*>(&listener.address), sizeof(listener.address));
        sockaddr_in own{};
        socklen_t length = sizeof(own);
        (void)getsockname(client, reinterpret_cast<sockaddr*>(&own), &length);
        const std::string peer = "ipv4:127.0.0.1:" + std::to_string(ntohs(own.sin_port));
        state.ResumeTiming();
        const int accepted = vyx::services::ipc::guardedAccept(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        told += vyx::services::ipc::callerOf(peer) == geteuid() ? 1 : 0;
        state.PauseTiming();
        if (accepted >= 0) {
            close(accepted);
        }
        close(client);
        state.ResumeTiming();
    }
    state.counters["told"] = told;
    state.counters["processes"] = static_cast<double>(children.size());
    for (const pid_t child : children) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}
BENCHMARK(BM_NewConnection)
    ->ArgName("otherUsersProcesses")
    ->Arg(0)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

// Children that each open `each` connections to the listener and hold them until ended; returns
// once all are connected.
std::vector<pid_t> startHolders(const Listener& listener, int processes, int each) {
    std::vector<pid_t> children;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return children;
    }
    for (int p = 0; p < processes; ++p) {
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)) {
                _exit(1);
            }
            for (int i = 0; i < each; ++i) {
                const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                (void)connect(s, reinterpret_cast<const sockaddr*>(&listener.address),
                              sizeof(listener.address));
            }
            const char byte = 1;
            (void)write(ready[1], &byte, 1);
            pause();
            _exit(0);
        }
        if (child < 0) {
            break;
        }
        children.push_back(child);
    }
    for (size_t i = 0; i < children.size(); ++i) {
        pollfd readable{ready[0], POLLIN, 0};
        char byte = 0;
        if (poll(&readable, 1, 60000) != 1 || read(ready[0], &byte, 1) != 1) {
            break;
        }
    }
    close(ready[0]);
    close(ready[1]);
    return children;
}

void BM_DrainBurst(benchmark::State& state) {
    vyx::services::ipc::installConnectionGuard();
    int stalls = 0;
    int wakes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Listener listener;
        const int poller = epoll_create1(EPOLL_CLOEXEC);
        epoll_event registration{};
        registration.events = EPOLLIN | EPOLLET;
        (void)epoll_ctl(poller, EPOLL_CTL_ADD, listener.fd, &registration);
        const std::vector<pid_t> children = startHolders(listener, 3, 900);
        std::vector<int> admitted;
        state.ResumeTiming();
        for (;;) {
            pollfd queued{listener.fd, POLLIN, 0};
            if (poll(&queued, 1, 0) == 0) {
                break; // empty
            }
            epoll_event event{};
            if (epoll_wait(poller, &event, 1, 1000) != 1) {
                ++stalls; // queued, yet nothing reported for a second
                continue;
            }
            ++wakes;
            for (;;) {
                const int fd = vyx::services::ipc::guardedAccept(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    break;
                }
                admitted.push_back(fd);
            }
            if (stalls > 30) {
                break;
            }
        }
        state.PauseTiming();
        for (const int fd : admitted) {
            close(fd);
        }
        (void)vyx::services::ipc::guardedConnections();
        for (const pid_t child : children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        close(poller);
        state.ResumeTiming();
    }
    state.counters["stalls"] = stalls;
    state.counters["wakes"] = benchmark::Counter(wakes, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DrainBurst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
