// What a new loopback connection costs the connection guard (its accept, and telling the user at
// the other end for the calls that come over it) while 1,000 processes of another user live, each
// of which connected once, against the same with none. The guard asks the kernel about the peer's
// socket only: nothing it does depends on the processes that run.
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

} // namespace

BENCHMARK_MAIN();
