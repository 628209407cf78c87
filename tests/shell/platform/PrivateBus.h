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
        std::string configArg = "--config-file=" + config;
        std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), configArg.data(),
                                   const_cast<char*>("--nofork"), nullptr};
        if (posix_spawnp(&mPid, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) {
            mPid = -1;
            return;
        }
        struct stat st {};
        for (int i = 0; i < 500 && ::stat(socket.c_str(), &st) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        mAddress = "unix:path=" + socket;
    }

    ~PrivateBus() {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            int status = 0;
            waitpid(mPid, &status, 0);
        }
        if (!mDir.empty()) {
            std::remove((mDir + "/bus").c_str());
            std::remove((mDir + "/bus.conf").c_str());
            rmdir(mDir.c_str());
        }
    }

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
