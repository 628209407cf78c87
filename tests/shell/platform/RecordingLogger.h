/*
 * Stores log lines in memory behind one mutex, so that code on other threads may log while a test
 * reads. The overridden flush and reopen leave marker lines, which puts them in order with the
 * messages.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logging/ILogger.h"

namespace vyxtest {

// Keeps every log line, for tests that check what was logged.
class RecordingLogger : public vyx::ILogger {
public:
    struct Line {
        Severity severity;
        std::string function;
        std::string message;
    };

    void setLevel(int) override {}
    void setLocalTime(bool) override {}
    void flush() override { record(Info, "flush", "<flush>"); }
    void reopen() override { record(Info, "reopen", "<reopen>"); }
    void log(Severity severity, const char* function, const std::string& message) override {
        // A null function name is stored as empty text, since a std::string must not be built from
        // a null pointer.
        record(severity, function != nullptr ? function : "", message);
    }

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    // Counts exact matches of the whole message, whatever the severity.
    int count(const std::string& message) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<int>(
            std::count_if(mLines.begin(), mLines.end(), [&](const Line& l) { return l.message == message; }));
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }

private:
    // Takes the mutex itself, so callers must not hold it.
    void record(Severity severity, const std::string& function, const std::string& message) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(Line{severity, function, message});
    }

    mutable std::mutex mMutex;
    std::vector<Line> mLines;
};

} // namespace vyxtest
