#pragma once

// A private X server for window tests. Xvfb picks a free display itself (-displayfd), so test
// programs running in parallel never collide.

#include <csignal>
#include <cstdint>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vyx::test {

class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer() { stop(); }

    // Starts the server with one screen of the given geometry ("1280x800x24") and returns its
    // display (":N"), or an empty text when it could not start within 60 s. With an authority file,
    // only clients holding its cookie are let in (see writeAuthority).
    std::string start(const char* screen, const std::string& authority = std::string()) {
        stop();
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return {};
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // -noreset: by default the server resets whenever its last client leaves, and a client that
        // connects during the reset (a window manager while the readiness check just left) is dropped.
        const char* argv[] = {"Xvfb",    "-displayfd", "3",    "-nolisten", "tcp",   "-noreset",
                              "-screen", "0",          screen, nullptr,     nullptr, nullptr};
        if (!authority.empty()) {
            argv[9] = "-auth";
            argv[10] = authority.c_str();
        }
        const int rc = posix_spawnp(&mPid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            mPid = -1;
            return {};
        }
        std::string number;
        for (int rounds = 0; rounds < 600; ++rounds) {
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
            stop();
            return {};
        }
        mDisplay = ":" + number;
        return mDisplay;
    }

    // As the end of a desktop session does it, or without warning (SIGKILL).
    void stop(int signal = SIGTERM) {
        if (mPid > 0) {
            kill(mPid, signal);
            int status = 0;
            waitpid(mPid, &status, 0);
            mPid = -1;
        }
        mDisplay.clear();
    }

    const std::string& display() const { return mDisplay; }

private:
    pid_t mPid = -1;
    std::string mDisplay;
};

// Writes an authority file holding one MIT-MAGIC-COOKIE-1 cookie for any display (a wildcard
// entry, so that it fits whatever display number the server picks); the server started with it
// lets in only clients that hold the same file.
inline bool writeAuthority(const std::string& file, const std::string& cookie16) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const auto counted = [&out](const std::string& text) {
        out.put(static_cast<char>((text.size() >> 8) & 0xFF));
        out.put(static_cast<char>(text.size() & 0xFF));
        out << text;
    };
    out.put(static_cast<char>(0xFF)); // family: any
    out.put(static_cast<char>(0xFF));
    counted("");
    counted("");
    counted("MIT-MAGIC-COOKIE-1");
    counted(cookie16);
    return static_cast<bool>(out.flush());
}

} // namespace vyx::test
