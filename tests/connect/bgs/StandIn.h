#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "connect/bgs/GrpcClient.h"
#include "tests/support/FreePort.h"

extern char** environ;

namespace vyxtest {

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The client's side of the test certificates.
inline vyx::services::ipc::CredentialOptions testCredentials() {
    vyx::services::ipc::CredentialOptions credentials;
    credentials.rootCertificates = readText(std::string(DEVCERT_DIR) + "/ipcserver.pem");
    credentials.privateKey = readText(std::string(DEVCERT_DIR) + "/ipcclient.key");
    credentials.certificateChain = readText(std::string(DEVCERT_DIR) + "/ipcclient.crt");
    return credentials;
}

inline uint16_t freePort() {
    return vyx::test::freeLoopbackPort();
}

// The background service's stand-in (bgs_standin.py) as a child process: commands go to its standard
// input, what it received is read back from its record file.
class StandIn {
public:
    StandIn(const std::string& recordFile, uint16_t port = 0) : mRecordFile(recordFile) {
        std::vector<std::string> args = {"/usr/bin/python3", BGS_STANDIN_SCRIPT, BGS_STUBS_DIR,
                                         DEVCERT_DIR,        recordFile,         std::to_string(port)};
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
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
                mPort = std::atoi(line.c_str());
                break;
            }
            line.push_back(c);
        }
    }
    ~StandIn() { stop(SIGTERM); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    int port() const { return mPort; }

    // Ends the process at once, as a crash would.
    void kill() { stop(SIGKILL); }

    bool send(const nlohmann::json& command) const {
        if (mStdin < 0) {
            return false;
        }
        const std::string line = command.dump() + "\n";
        return write(mStdin, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(mRecordFile);
        std::string line;
        while (std::getline(in, line)) {
            nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object()) {
                out.push_back(std::move(entry));
            }
        }
        return out;
    }
    std::vector<nlohmann::json> recordsOf(const std::string& event) const {
        std::vector<nlohmann::json> out;
        for (auto& entry : records()) {
            if (entry.value("event", "") == event) {
                out.push_back(entry);
            }
        }
        return out;
    }

private:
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

    std::string mRecordFile;
    pid_t mPid = -1;
    int mStdin = -1;
    int mStdout = -1;
    int mPort = 0;
};

} // namespace vyxtest
