#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "foundation/core/WorkQueue.h"
#include "foundation/core/WorkerPool.h"

extern char** environ;

namespace vyx::testing {

// A peer program started by the test; its first output line is read back (a port). Ends when
// the test closes its input or kills it.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> args, int startupMs = 10000) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            mPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        mStdin = in[1];
        mStdout = out[0];
        // First line: the port.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startupMs);
        std::string line;
        while (mPid > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{mStdout, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            char c;
            if (read(mStdout, &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                mFirstLine = line;
                break;
            }
            line.push_back(c);
        }
    }
    ~PeerProcess() {
        if (mStdin >= 0) {
            close(mStdin);
        }
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            int status = 0;
            waitpid(mPid, &status, 0);
        }
        if (mStdout >= 0) {
            close(mStdout);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    const std::string& firstLine() const { return mFirstLine; }
    int port() const { return mFirstLine.empty() ? 0 : std::atoi(mFirstLine.c_str()); }

private:
    pid_t mPid = -1;
    int mStdin = -1;
    int mStdout = -1;
    std::string mFirstLine;
};

inline std::string supportFile(const std::string& name) {
    return std::string(VEY_TEST_SOURCE_DIR) + "/tests/online/support/" + name;
}

// The Qt application object, the work queues and their workers of a test program.
class OnlineProcess {
public:
    static OnlineProcess& instance() {
        // Never destroyed: worker threads may still hold items at exit.
        static OnlineProcess* process = new OnlineProcess();
        return *process;
    }
    foundation::WorkQueueHandle queue(const std::string& name) const {
        return foundation::WorkQueueHandle::fromName(name);
    }

private:
    OnlineProcess() {
        static int argc = 1;
        static char name[] = "online_tests";
        static char* argv[] = {name, nullptr};
        mApp = new QCoreApplication(argc, argv);
        (void)foundation::initWorkQueues({{"http-wait", 0}, {"callbacks", 0}, {"graphql", 0}});
        mPool.reserve(5);
        mPool.start(foundation::WorkQueueHandle::fromName("http-wait"), 2);
        mPool.start(foundation::WorkQueueHandle::fromName("callbacks"), 1);
        mPool.start(foundation::WorkQueueHandle::fromName("graphql"), 2);
    }

    QCoreApplication* mApp = nullptr;
    foundation::WorkerPool mPool;
};

// Waits until `done` holds, for at most `ms`, spinning the main thread's event loop.
inline bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace vyx::testing
