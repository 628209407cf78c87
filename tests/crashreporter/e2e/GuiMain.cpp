// Entry point of the crash reporter's window tests: a private X server (Xvfb picks a free display
// itself, so parallel test programs never collide), one application object in this process, and
// this process as the reaper of the programs its children start (the crash reporter outlives the
// program that crashed).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>

#include <gtest/gtest.h>

extern char** environ;

namespace {

pid_t gXvfb = -1;

void stopXvfb() {
    if (gXvfb > 0) {
        kill(gXvfb, SIGTERM);
        int status = 0;
        waitpid(gXvfb, &status, 0);
        gXvfb = -1;
    }
}

bool startXvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb",    "-displayfd", "3",           "-nolisten", "tcp",
                          "-screen", "0",          "1280x800x24", nullptr};
    const int rc = posix_spawnp(&gXvfb, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        gXvfb = -1;
        return false;
    }
    std::string number;
    for (int rounds = 0; rounds < 300; ++rounds) {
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
    if (number.empty()) {
        stopXvfb();
        return false;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    if (!startXvfb()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    std::atexit(stopXvfb);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Mesa's software driver keeps a few allocations for the life of the process and is unloaded at
    // exit; kept loaded, its allocations stay attributable to it for the leak report.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    int result = 0;
    {
        QApplication app(qtArgc, qtArgv);
        QApplication::setQuitOnLastWindowClosed(false);
        result = RUN_ALL_TESTS();
    }
    stopXvfb();
    return result;
}
