#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/logging/Log.h"
#include "foundation/logging/Logger.h"
#include "support/TempDir.h"

namespace vyx::test {

// The real file logger in a private folder, installed as the process logger while it lives, so a
// test can check what reached the log file.
class LogFileCapture {
public:
    LogFileCapture() {
        mOk = mLogger.initInFolder(mDir.path(), "tokens", ILogger::Verbose, false);
        mPrevious = gLogger;
        gLogger = &mLogger;
    }
    ~LogFileCapture() {
        if (gLogger == &mLogger) {
            gLogger = mPrevious;
        }
        mLogger.close();
    }
    LogFileCapture(const LogFileCapture&) = delete;
    LogFileCapture& operator=(const LogFileCapture&) = delete;

    bool ok() const { return mOk; }
    std::string text() {
        mLogger.flush();
        std::ifstream in(mLogger.filePath());
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // The secrets among `secrets` that appear in the log file.
    std::vector<std::string> leaked(const std::vector<std::string>& secrets) {
        const std::string log = text();
        std::vector<std::string> found;
        for (const auto& secret : secrets) {
            if (!secret.empty() && log.find(secret) != std::string::npos) {
                found.push_back(secret);
            }
        }
        return found;
    }

private:
    TempDir mDir;
    Logger mLogger;
    ILogger* mPrevious = nullptr;
    bool mOk = false;
};

} // namespace vyx::test
