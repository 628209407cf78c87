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
#include "tests/support/PeerProcess.h"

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
    StandIn(const std::string& recordFile, uint16_t port = 0)
        : mRecordFile(recordFile),
          mProcess(std::vector<std::string>{"/usr/bin/python3", BGS_STANDIN_SCRIPT, BGS_STUBS_DIR,
                                            DEVCERT_DIR, recordFile, std::to_string(port)},
                   60000) {}
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    int port() const { return mProcess.port(); }

    // Ends the process at once, as a crash would.
    void kill() { mProcess.stop(SIGKILL); }

    bool send(const nlohmann::json& command) const { return mProcess.writeLine(command.dump()); }

    // Sends a command and waits until the stand-in has carried it out: it runs commands in order,
    // so a recorded sync mark that follows it proves it done.
    bool sendAndSync(const nlohmann::json& command, int timeoutMs = 30000) {
        const int id = ++mSyncs;
        if (!send(command) || !send({{"cmd", "sync"}, {"id", id}})) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            for (const auto& entry : recordsOf("synced")) {
                if (entry.value("id", 0) == id) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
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
    std::string mRecordFile;
    vyx::test::PeerProcess mProcess;
    int mSyncs = 0;
};

} // namespace vyxtest
