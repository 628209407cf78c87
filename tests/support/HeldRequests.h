#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vyx::test {

// The files held_requests.py at `script` needs, for another user's copies of them.
inline std::vector<std::string> heldRequestsFiles(const std::string& script) {
    return {script, script.substr(0, script.rfind('/') + 1) + "h2wire.py"};
}

// A running held_requests.py (beside this header): started with its arguments, and what it said
// once every request it opened was sent as far as asked. Ends the script when it goes.
class HeldRequests {
public:
    // `arguments` as the script takes them, after the script's own path; `prefix` runs it another
    // way (as another user).
    HeldRequests(const std::string& script, const std::string& arguments, const std::string& prefix = "") {
        mPipe = popen((prefix + "/usr/bin/python3 '" + script + "' " + arguments).c_str(), "r");
        char line[256] = {};
        if (mPipe == nullptr || fgets(line, sizeof(line), mPipe) == nullptr ||
            sscanf(line, "PID %d", &mPid) != 1) {
            mReport = line;
            return;
        }
        if (fgets(line, sizeof(line), mPipe) != nullptr) {
            mReport = line;
            holding = sscanf(line, "HOLDING %d %d %d %d", &sent, &reset, &waiting, &lost) == 4;
        }
    }
    ~HeldRequests() { stop(); }
    HeldRequests(const HeldRequests&) = delete;
    HeldRequests& operator=(const HeldRequests&) = delete;

    void stop() {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            mPid = 0;
        }
        if (mPipe != nullptr) {
            pclose(mPipe);
            mPipe = nullptr;
        }
    }
    // The script's last line, for a failure's message.
    const std::string& report() const { return mReport; }

    bool holding = false; // the script reported its requests out
    int sent = 0;         // requests sent as far as asked
    int reset = 0;        // reset by the server
    int waiting = 0;      // waiting for a stream of their connection
    int lost = 0;         // connections that could not be opened or were closed

private:
    FILE* mPipe = nullptr;
    pid_t mPid = 0;
    std::string mReport;
};

} // namespace vyx::test
