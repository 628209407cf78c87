#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/logging/ILogger.h"

namespace vyx::test {

// Keeps every log record in memory and installs itself as the process logger while it lives.
class RecordingLogger : public vyx::ILogger {
public:
    struct Record {
        Severity severity;
        std::string function;
        std::string message;
    };

    RecordingLogger() { vyx::gLogger = this; }
    ~RecordingLogger() override { vyx::gLogger = nullptr; }

    void setLevel(int) override {}
    void setLocalTime(bool) override {}
    void flush() override {}
    void reopen() override {}
    void log(Severity severity, const char* function, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mRecords.push_back({severity, function != nullptr ? function : "", message});
    }

    std::vector<Record> records() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRecords;
    }
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const Record& r : mRecords) {
            if (r.message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mRecords.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<Record> mRecords;
};

} // namespace vyx::test
