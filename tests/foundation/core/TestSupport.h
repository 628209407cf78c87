#pragma once

// Helpers shared by the runtime's tests.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/WorkQueue.h"
#include "foundation/logging/ILogger.h"

namespace vyx::testing {

struct LogRecord {
    ILogger::Severity severity;
    std::string function;
    std::string message;
};

// Records every line; installed as the process logger for the life of the object.
class RecordingLogger : public ILogger {
public:
    RecordingLogger() { gLogger = this; }
    ~RecordingLogger() override { gLogger = nullptr; }
    void setLevel(int) override {}
    void setLocalTime(bool) override {}
    void flush() override {}
    void reopen() override {}
    void log(Severity severity, const char* function, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mRecords.push_back({severity, function, message});
    }
    std::vector<LogRecord> records() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRecords;
    }
    size_t count(const std::string& message) const {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t n = 0;
        for (const LogRecord& r : mRecords) {
            n += r.message == message ? 1 : 0;
        }
        return n;
    }

private:
    mutable std::mutex mMutex;
    std::vector<LogRecord> mRecords;
};

// Builds the work-queue table for one test and destroys it afterwards.
class WorkQueueTable {
public:
    explicit WorkQueueTable(const std::vector<std::string>& names) {
        std::vector<foundation::WorkQueueSpec> specs;
        for (const std::string& name : names) {
            specs.push_back({name, 0});
        }
        ok = foundation::initWorkQueues(specs);
    }
    ~WorkQueueTable() { foundation::destroyWorkQueues(); }
    bool ok = false;
};

// Polls `condition` until it holds or `limit` passes; the result is the condition's last value.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace vyx::testing
