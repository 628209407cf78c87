#pragma once

// A peer program started by a test (a stand-in server, usually Python). Its first output line is
// read back (a port, most often); it ends when the test closes its input, or at the latest with a
// SIGTERM when this object goes.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vyx::test {

class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> args, int startupMs = 10000) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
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
    ~PeerProcess() { stop(SIGTERM); }

    // Closes its input, ends it with `signal` (SIGKILL: as a crash would) and waits for it.
    void stop(int signal) {
        if (mStdin >= 0) {
            close(mStdin);
            mStdin = -1;
        }
        if (mPid > 0) {
            ::kill(mPid, signal);
            int status = 0;
            waitpid(mPid, &status, 0);
            mPid = -1;
        }
        if (mStdout >= 0) {
            close(mStdout);
            mStdout = -1;
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The arguments with Debian's Python (which has the modules the stand-ins use) in front.
    static std::vector<std::string> python(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/python3");
        return args;
    }

    // Writes one line (a command) to the peer's standard input.
    bool writeLine(const std::string& line) const {
        const std::string text = line + "\n";
        return mStdin >= 0 && write(mStdin, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    const std::string& firstLine() const { return mFirstLine; }
    int port() const { return mFirstLine.empty() ? 0 : std::atoi(mFirstLine.c_str()); }

private:
    pid_t mPid = -1;
    int mStdin = -1;
    int mStdout = -1;
    std::string mFirstLine;
};

} // namespace vyx::test
