#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logging/ILogger.h"

namespace vyx::test {

// Keeps every log record in memory and installs itself as the process logger while it lives.
// Records above the level given to setLevel() are dropped, as the real logger does.
class RecordingLogger : public vyx::ILogger {
public:
    struct Record {
        Severity severity;
        std::string function;
        std::string message;
    };

    RecordingLogger() { vyx::gLogger = this; }
    // A test may have put another logger back meanwhile; leave that one alone.
    ~RecordingLogger() override {
        if (vyx::gLogger == this) {
            vyx::gLogger = nullptr;
        }
    }

    void setLevel(int level) override { mLevel = level; }
    void setLocalTime(bool) override {}
    void flush() override {}
    void reopen() override {}
    void log(Severity severity, const char* function, const std::string& message) override {
        if (severity > mLevel) {
            return;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mRecords.push_back({severity, function != nullptr ? function : "", message});
    }

    std::vector<Record> records() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRecords;
    }
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::any_of(mRecords.begin(), mRecords.end(),
                           [&](const Record& r) { return r.message.find(text) != std::string::npos; });
    }
    // Records whose message is exactly this text.
    size_t count(const std::string& message) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::count_if(mRecords.begin(), mRecords.end(),
                             [&](const Record& r) { return r.message == message; });
    }
    // Records of this severity whose message starts with this text.
    size_t countStartingWith(Severity severity, const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::count_if(mRecords.begin(), mRecords.end(), [&](const Record& r) {
            return r.severity == severity && r.message.rfind(prefix, 0) == 0;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mRecords.clear();
    }

private:
    mutable std::mutex mMutex;
    std::atomic<int> mLevel{Verbose};
    std::vector<Record> mRecords;
};

} // namespace vyx::test
