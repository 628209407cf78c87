/*
 * Starts a dbus-daemon in a fresh temporary directory and hands out its socket address. The
 * constructor writes a configuration, spawns the daemon and waits for a line on a pipe before it
 * sets the address. It throws nothing of its own when a step fails but leaves the address empty,
 * so callers must check ok() before using the bus. The destructor ends the daemon and clears the
 * directory.
 */
#pragma once

// A private D-Bus daemon for one test program, standing in for the system bus.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vyxtest {

class PrivateBus {
public:
    PrivateBus() {
        char pattern[] = "/tmp/vyx-bus-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (dir == nullptr) {
            return;
        }
        mDir = dir;
        const std::string socket = mDir + "/bus";
        const std::string config = mDir + "/bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket
            << "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        // The daemon prints its address only once it accepts connections; a socket file alone
        // may still refuse them.
        int ready[2] = {-1, -1};
        if (pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        std::string configArg = "--config-file=" + config;
        std::string printArg = "--print-address=3";
        std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), configArg.data(),
                                   const_cast<char*>("--nofork"), printArg.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 3 matches --print-address=3; the duplicate has no close-on-exec flag, so it
        // survives into the daemon while the pipe's own descriptors close.
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        const int spawned = posix_spawnp(&mPid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's copy closed, the daemon holds the writing end alone, so if it dies
        // early read returns 0 and the loop ends at once instead of running out its time.
        close(ready[1]);
        if (spawned != 0) {
            mPid = -1;
            close(ready[0]);
            return;
        }
        std::string printed;
        for (int i = 0; i < 100 && printed.find('\n') == std::string::npos; ++i) { // at most 20 s
            pollfd fd{ready[0], POLLIN, 0};
            if (poll(&fd, 1, 200) <= 0) {
                continue;
            }
            char buffer[256];
            const ssize_t n = read(ready[0], buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            printed.append(buffer, static_cast<size_t>(n));
        }
        close(ready[0]);
        // The line serves just as the ready signal; its text is not used, and the address is built
        // from the socket path in the configuration.
        if (printed.find('\n') != std::string::npos) {
            mAddress = "unix:path=" + socket;
        }
    }

    ~PrivateBus() {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            int status = 0;
            // Waiting reaps the child and makes sure that it is done with the directory, which
            // rmdir can remove only when empty.
            waitpid(mPid, &status, 0);
        }
        if (!mDir.empty()) {
            std::remove((mDir + "/bus").c_str());
            std::remove((mDir + "/bus.conf").c_str());
            rmdir(mDir.c_str());
        }
    }

    // A copy would signal the same process and remove the same directory a second time.
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return mPid > 0 && !mAddress.empty(); }
    const std::string& address() const { return mAddress; }
    const std::string& dir() const { return mDir; }

private:
    pid_t mPid = -1;
    std::string mDir;
    std::string mAddress;
};

} // namespace vyxtest
