// Time from a fault signal sent from outside to the hand-over file for the crash reporter, for a
// process with about sixty threads like the bridge: most sleep, some sit deep in calls, a few
// block every signal and never answer a request for their registers. The process under test is
// this program started again as a child; it reports the moment its crash listener ran (the
// hand-over file is written just before) through a pipe.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crash/platform/CrashPlatform.h"
#include "crash/system/ExceptionSystem.h"
#include "foundation/logging/ILogger.h"

// The program measures how long a process needs from an outside SIGSEGV until its crash listener
// runs. The parent starts its own executable again with one extra environment variable, and main
// takes the child path when it finds that variable. The child installs the exception system,
// starts its threads and writes 'r' to the pipe; the parent then starts the clock, sends the
// signal and waits for 'h'. The order matters: a signal sent before 'r' could hit a child without
// its listener or its full set of threads.
extern char** environ;

namespace {

constexpr int kChildPipe = 3; // the child's end of the pipe to the parent
constexpr char kChildVariable[] = "VEY_CRASH_BENCH_CHILD";

std::string selfPath() {
    char buffer[4096];
    // readlink adds no terminating zero, so the string is built from the returned length; a
    // failure gives an empty path.
    const ssize_t got = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

[[noreturn]] void sleepForever() {
    for (;;) {
        // pause returns after a handled signal, so the loop puts the thread back to sleep.
        pause();
    }
}

// Leaves a few dozen frames on the thread's stack before it sleeps.
__attribute__((noinline)) void sleepDeep(int depth) {
    if (depth < 0) {
        return;
    }
    if (depth > 0) {
        sleepDeep(depth - 1);
        // Work after the recursive call keeps it from becoming a tail call, so each level keeps
        // its own frame: depth 30 leaves 31 of them.
        benchmark::DoNotOptimize(depth);
        return;
    }
    sleepForever();
}

// With VEY_CRASH_BENCH_LOG set to a file, the child's log lines (the crash steps among them) go there.
class StderrLogger : public vyx::ILogger {
public:
    void setLevel(int) override {}
    void setLocalTime(bool) override {}
    void flush() override {}
    void reopen() override {}
    void log(Severity severity, const char*, const std::string& message) override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::fprintf(stderr, "%lld.%03ld %d %s\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000000,
                     static_cast<int>(severity), message.c_str());
    }
};

[[noreturn]] void runChild(int threads) {
    using vyx::services::exception::CrashInfo;
    using vyx::services::exception::ExceptionSystem;
    static StderrLogger logger;
    if (std::getenv("VEY_CRASH_BENCH_LOG") != nullptr) {
        vyx::gLogger = &logger;
    }
    auto* system = ExceptionSystem::create(selfPath());
    system->addCrashListener([](const CrashInfo&) {
        const char done = 'h';
        (void)!write(kChildPipe, &done, 1);
    });
    for (int i = 0; i < threads; ++i) {
        // With 60 threads, five block their signals (11, 23, 35, 47, 59), twenty sleep deep (0, 3,
        // up to 57) and 35 sleep in a shallow call. The first two groups never overlap, since 11
        // modulo 12 is never a multiple of 3.
        if (i % 12 == 11) {
            std::thread([] {
                sigset_t all;
                // The mask belongs to this thread alone, and SIGKILL cannot be blocked, so the
                // parent can still end the child.
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
                sleepForever();
            }).detach();
        } else if (i % 3 == 0) {
            std::thread([] { sleepDeep(30); }).detach();
        } else {
            std::thread(sleepForever).detach();
        }
    }
    // Gives the detached threads 100 ms to reach their sleep before the parent is told to go
    // ahead.
    usleep(100000);
    const char ready = 'r';
    (void)!write(kChildPipe, &ready, 1);
    sleepForever();
}

bool readByte(int fd, char expected, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    char got = 0;
    // A timeout, a closed pipe (read returns 0) and an unexpected byte all count as failure.
    return poll(&entry, 1, timeoutMs) > 0 && read(fd, &got, 1) == 1 && got == expected;
}

void BM_CrashToHandOver(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const std::string exe = selfPath();
    for (auto _ : state) {
        char pattern[] = "/tmp/vey-crashbench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            state.SkipWithError("no temporary folder");
            break;
        }
        const std::string folder = pattern;
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // The caller's XDG folders are dropped, so that the two added below point the child
            // into the temporary folder.
            if (std::strncmp(*e, "XDG_", 4) != 0) {
                env.emplace_back(*e);
            }
        }
        env.push_back(std::string(kChildVariable) + "=" + std::to_string(threads));
        env.push_back("XDG_DATA_HOME=" + folder + "/data");
        env.push_back("XDG_STATE_HOME=" + folder + "/state");
        // The pointers refer to the strings in env, so they are collected only once env has
        // stopped growing.
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string program = exe;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], kChildPipe);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const char* log = std::getenv("VEY_CRASH_BENCH_LOG");
        posix_spawn_file_actions_addopen(&actions, 2, log != nullptr ? log : "/dev/null",
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its own write end, or a child that dies early would not show as
        // end of file and readByte would wait out its full timeout.
        close(pipeFds[1]);
        bool ok = spawned == 0 && readByte(pipeFds[0], 'r', 20000);
        if (ok) {
            const auto start = std::chrono::steady_clock::now();
            kill(pid, SIGSEGV);
            ok = readByte(pipeFds[0], 'h', 60000);
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            state.SetIterationTime(elapsed.count());
        }
        close(pipeFds[0]);
        if (spawned == 0) {
            // The child may still be alive after the hand-over. It is killed and reaped before its
            // folder is deleted, so it can't write there any more.
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        std::system(("rm -rf '" + folder + "'").c_str());
        if (!ok) {
            state.SkipWithError("the child gave no hand-over");
            break;
        }
    }
    state.counters["threads"] = threads;
}
BENCHMARK(BM_CrashToHandOver)->Arg(60)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    // Checked before the benchmark library starts, so the child runs no benchmarks; the variable's
    // value is its thread count.
    if (const char* child = std::getenv(kChildVariable)) {
        runChild(std::atoi(child));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
