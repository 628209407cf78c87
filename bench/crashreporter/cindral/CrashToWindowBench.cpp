// From the crash to the consent window on the screen: a program on the framework crashes, the
// shell starts Cindral beside it, and the clock stops when the window is drawn (a private X server,
// polled every 10 ms). The window is then answered with "leave" and the reporter waited for.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crashreporter/CrashDataCollection.h"
#include "crashreporter/e2e/XSession.h"
#include "support/TempDir.h"

// Measures the time from starting a program that crashes to the moment its consent window is
// painted. The benchmark starts a private X server, lays out a folder with both programs and their
// bundles, then starts the crashing program and polls the screen for a window of the expected size
// and colour. After each measurement it clicks the window and reaps both processes, so the next
// round begins with an empty screen. This process makes itself the reaper of orphans first, since
// the reporter outlives the program that started it.
extern char** environ;

namespace {

constexpr int kWidth = 594;
constexpr int kHeight = 430;

// Starts the server and returns its pid, or -1 on failure. With -displayfd the server picks a free
// display itself and writes its number and a newline to descriptor 3, so no fixed number can clash
// with a running server.
pid_t startXvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb",    "-displayfd", "3",           "-nolisten", "tcp",
                          "-screen", "0",          "1280x800x24", nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a server that exits early shows as end of file instead
    // of a long wait.
    close(fds[1]);
    std::string number;
    // One round waits up to 100 ms or takes one character, which limits the wait to about 30
    // seconds.
    for (int rounds = 0; rc == 0 && rounds < 300; ++rounds) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char c = 0;
        if (read(fds[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        number.push_back(c);
    }
    close(fds[0]);
    if (rc != 0 || number.empty()) {
        return -1;
    }
    // Set in this process's own environment, where the benchmark reads it again for the crashing
    // program.
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
}

bool waitFor(const std::function<bool()>& done, int seconds, int pollMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    // One last check after the deadline, so a condition met during the final sleep still counts.
    return done();
}

int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

pid_t spawn(const std::string& program, const std::vector<std::string>& env) {
    // argv and envp need writable character pointers, so the strings are copied and must live
    // until posix_spawn returns.
    std::vector<std::string> envText = env;
    std::vector<char*> envp;
    for (std::string& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Reaps the reporter (an orphan of the crashed program, so a child of ours); true when none is left.
bool reporterGone() {
    bool left = false;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (proc) {
        const dirent* e = ::readdir(proc.get());
        if (e == nullptr) {
            break;
        }
        // Entries of /proc that are not processes give 0 here and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        char path[64];
        std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
        FILE* file = pid > 0 ? std::fopen(path, "r") : nullptr;
        if (file == nullptr) {
            continue;
        }
        char line[512] = {};
        const size_t n = std::fread(line, 1, sizeof(line) - 1, file);
        std::fclose(file);
        const std::string stat(line, n);
        // The name in parentheses may itself contain a parenthesis, so the last one marks its end.
        // In "412 (Cindral) S 77", the state is two characters after it and the parent's pid four,
        // which is where atoi reads 77.
        const size_t close = stat.rfind(')');
        if (stat.find("(Cindral)") == std::string::npos || close == std::string::npos ||
            close + 4 >= stat.size() || std::atoi(stat.c_str() + close + 4) != ::getpid()) {
            continue;
        }
        // WNOHANG returns the pid only when the process has ended, and reaps it then; a running
        // one gives 0 and counts as left.
        left = waitpid(pid, nullptr, WNOHANG) != pid;
    }
    return !left;
}

void BM_CrashToConsentWindow(benchmark::State& state) {
    // Must come before the first crash: orphaned descendants are then handed to this process
    // instead of init, and only a parent can wait for them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t xvfb = startXvfb();
    if (xvfb <= 0) {
        state.SkipWithError("no Xvfb");
        return;
    }
    vyx::test::TempDir dir;
    const std::string programs = dir.file("programs");
    run("mkdir -p '" + programs + "'");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{CINDRAL_PROGRAM, "Cindral"},
                                   {CRASHING_PROGRAM, "CrashingProgram"}}) {
        // A hard link saves the copy but cannot cross file systems; cp takes over when it fails.
        if (::link(from.c_str(), (programs + "/" + to).c_str()) != 0) {
            run("cp '" + from + "' '" + programs + "/" + to + "'");
        }
    }
    for (const char* bundle : {"common.rcc.enc", "zentha.rcc.enc", "Cindral.rcc.enc"}) {
        (void)::symlink((std::string(BUNDLE_DIR) + "/" + bundle).c_str(), (programs + "/" + bundle).c_str());
    }
    const std::string home = dir.file("home/" + vyx::foundation::getUserName());
    run("mkdir -p '" + home + "'");
    // This is the whole environment of the crashing program; nothing else is inherited. The
    // sanitizer options leave the fatal signals to the program's own handlers.
    std::vector<std::string> env = {
        "HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin", std::string("DISPLAY=") + std::getenv("DISPLAY"),
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:"
        "handle_sigill=0:allow_user_segv_handler=1:detect_leaks=0:use_sigaltstack=0"};
    {
        // The session ends with this block, before the X server is stopped below.
        cindraltest::XSession x;
        for (auto _ : state) {
            // The clock starts before the spawn, so the program's own start is part of the result.
            const auto start = std::chrono::steady_clock::now();
            const pid_t crashing = spawn(programs + "/CrashingProgram", env);
            std::optional<cindraltest::Rect> window;
            const bool shown = waitFor(
                [&] {
                    window = x.findWindow(kWidth, kHeight);
                    // A window can exist before it is painted, so its size alone is not enough;
                    // one pixel must have the expected colour too.
                    return window && x.grab(*window).pixel(100, 20) == 0xff2b3345;
                },
                120, 10);
            const auto end = std::chrono::steady_clock::now();
            if (!shown) {
                state.SkipWithError("the consent window did not appear");
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(end - start).count());
            // The click lands 132 pixels from the right edge: at x 462 and y 376 inside the
            // window.
            x.click(window->x + kWidth - 132, window->y + 376);
            // The crashed program and the reporter (its orphan, now ours) end.
            int status = 0;
            // The crashed program is waited for first, because the reporter becomes a child of
            // this process only when its parent has ended.
            waitpid(crashing, &status, 0);
            waitFor([] { return reporterGone(); }, 60, 20);
        }
    }
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
}
BENCHMARK(BM_CrashToConsentWindow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
