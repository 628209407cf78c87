// The cost of telling the process behind a new loopback connection while ten other processes of
// the same user hold 19,000 descriptors each, for a partner that started before them (this process)
// and one that started after them (a child made for each connection). The search runs on the
// connection guard's worker; this is what one search costs it (bounded by its time budget), not
// what a call waits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "online/grpc/PeerLookup.h"

namespace {

constexpr int kBusyProcesses = 10;
constexpr int kDescriptorsEach = 19000;

// A child that runs `prepare`, tells this process it is ready and waits to be ended; -1 if none.
template <typename Prepare>
pid_t startHeldChild(Prepare prepare) {
    int ready[2] = {-1, -1};
    if (pipe(ready) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        prepare();
        (void)write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char byte = 0;
    if (child > 0) {
        (void)read(ready[0], &byte, 1);
    }
    close(ready[0]);
    close(ready[1]);
    return child;
}

// Children holding many descriptors until they are ended.
std::vector<pid_t> startBusyProcesses() {
    std::vector<pid_t> children;
    for (int i = 0; i < kBusyProcesses; ++i) {
        const pid_t child = startHeldChild([] {
            rlimit limit{kDescriptorsEach + 64, kDescriptorsEach + 64};
            (void)setrlimit(RLIMIT_NOFILE, &limit);
            const int null = open("/dev/null", O_RDONLY);
            for (int d = 0; d < kDescriptorsEach && null >= 0; ++d) {
                if (dup(null) < 0) {
                    break;
                }
            }
        });
        if (child < 0) {
            break;
        }
        children.push_back(child);
    }
    return children;
}

void BM_FindProcessOfNewConnection(benchmark::State& state) {
    const std::vector<pid_t> children = startBusyProcesses();
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    (void)bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    (void)getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    (void)listen(listener, 8);
    const bool newest = state.range(0) != 0;
    int found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        int client = -1;
        pid_t partner = -1;
        if (newest) {
            partner = startHeldChild([&address] {
                const int own = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                (void)connect(own, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
            });
            if (partner < 0) {
                break;
            }
        } else {
            client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            (void)connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        }
        const int accepted = accept(listener, nullptr, nullptr);
        // A lookup of its own: nothing remembered from the rounds before.
        auto lookup = vyx::services::ipc::createPeerLookup();
        const auto peer = lookup->otherEnd(accepted);
        state.ResumeTiming();
        if (peer) {
            const auto process =
                lookup->processHolding(*peer, std::chrono::steady_clock::now() + std::chrono::seconds(10));
            found += process.has_value() ? 1 : 0;
        }
        state.PauseTiming();
        close(accepted);
        if (client >= 0) {
            close(client);
        }
        if (partner > 0) {
            kill(partner, SIGTERM);
            waitpid(partner, nullptr, 0);
        }
        state.ResumeTiming();
    }
    state.counters["found"] = found;
    close(listener);
    for (const pid_t child : children) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
}
BENCHMARK(BM_FindProcessOfNewConnection)
    ->ArgName("partnerNewest")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

} // namespace

BENCHMARK_MAIN();
