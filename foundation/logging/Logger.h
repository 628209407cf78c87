#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/clock/IClock.h"
#include "foundation/logging/ILogger.h"

namespace vyx {

// The file logger: one tab-separated record per line in the product's log folder, flushed at
// once, rotated above the size limit: the full file becomes the previous file ("Portavo.bak") and
// a new one starts; the file that holds the start of the run is kept as "Portavo.start.bak" once a
// later rotation needs the previous file's name. So the log always holds the run's start, the
// previous file and the current one.
class Logger final : public ILogger {
public:
    static constexpr uint32_t kDefaultSizeLimit = 4u * 1024u * 1024u;

    Logger();
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Opens <log folder>/<stem of name>.log (then "1.log", "2.log"); false leaves the logger off
    // and sends "diags.logs.erro" through the process telemetry.
    bool init(const char* name, int level, bool localTime);
    void setLevel(int level) override;
    void setLocalTime(bool localTime) override;
    void flush() override;
    // Opens the file again when the last write failed or the file is not open.
    void reopen() override;
    void log(Severity severity, const char* function, const std::string& message) override;
    // Null selects the process's default clock. The clock is not owned.
    void setClock(IClock* clock);
    std::string filePath() const;
    void close();

    // Tests and tools only; the programs keep the default.
    void setSizeLimit(uint32_t bytes);
    // Opens the log file in `folder` instead of the product's log folder.
    bool initInFolder(const std::string& folder, const char* name, int level, bool localTime);

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// The files beside a log file: "Portavo.log" -> "Portavo.bak" (what came right before it) and
// "Portavo.start.bak" (the run's start). Readers of the latest lines read the previous file too.
std::string previousLogPath(const std::string& logPath);
std::string runStartLogPath(const std::string& logPath);

} // namespace vyx
