#include "foundation/logging/Logger.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/thread/ThreadAnnotations.h"
#include "foundation/clock/DefaultClock.h"
#include "foundation/logging/LogFormatter.h"
#include "foundation/paths/AppFolders.h"
#include "foundation/strings/StringUtils.h"
#include "foundation/system/SystemUtils.h"
#include "foundation/telemetry/ITelemetry.h"
#include "foundation/util/OwnFiles.h"

namespace vyx {

namespace {

// Appending, shared with readers and other writers, closed on exec. A link or anything but a
// regular file at the name is refused: a FIFO would block us, a link would write where it points.
int openForAppend(const std::string& path) {
    return foundation::openRegularFileForAppend(path, 0644);
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A ".log" at the end of the name is replaced by `suffix`, never one in a folder name.
std::string besideLog(const std::string& path, const char* suffix) {
    static const std::string kLog = ".log";
    if (path.size() >= kLog.size() && path.compare(path.size() - kLog.size(), kLog.size(), kLog) == 0) {
        return path.substr(0, path.size() - kLog.size()) + suffix;
    }
    return path + suffix;
}

} // namespace

std::string previousLogPath(const std::string& logPath) {
    return besideLog(logPath, ".bak");
}

std::string runStartLogPath(const std::string& logPath) {
    return besideLog(logPath, ".start.bak");
}

struct Logger::Impl {
    std::atomic<bool> enabled{false};
    std::atomic<int32_t> threshold{0};
    std::atomic<bool> localTime{false};
    // On a cache line of its own (with the state it guards): every call reads the three atomics
    // above without the lock, and a lock word beside them would bounce between the logging threads.
    alignas(64) mutable Vey::Thread::StdMutex writeMutex;
    uint32_t lineNumber VEY_GUARDED_BY(writeMutex) = 0;
    uint32_t fileSize VEY_GUARDED_BY(writeMutex) = 0;
    uint32_t sizeLimit VEY_GUARDED_BY(writeMutex) = kDefaultSizeLimit;
    std::string filePath VEY_GUARDED_BY(writeMutex);
    int fd VEY_GUARDED_BY(writeMutex) = -1;
    bool failed VEY_GUARDED_BY(writeMutex) = false;
    // A rotation failed: nothing more goes to the file in this run.
    bool stopped VEY_GUARDED_BY(writeMutex) = false;
    // The open file holds records of this run; the previous file holds the start of this run (the
    // next rotation moves it to the start file); the start file holds it.
    bool runInFile VEY_GUARDED_BY(writeMutex) = false;
    bool startInPrevious VEY_GUARDED_BY(writeMutex) = false;
    bool startKept VEY_GUARDED_BY(writeMutex) = false;
    // Until init, records are kept (a bounded number) and written once the file is open, or to
    // standard error when it never opens: settings are read before the log file exists.
    struct HeldRecord {
        int64_t time = 0;
        uint32_t threadId = 0;
        Severity severity = Info;
        std::string function;
        std::string message;
    };
    static constexpr size_t kMaxHeldRecords = 256;
    std::atomic<bool> holding{true};
    std::vector<HeldRecord> held VEY_GUARDED_BY(writeMutex);
    size_t heldDropped VEY_GUARDED_BY(writeMutex) = 0;
    std::unique_ptr<IFormatter> formatter VEY_GUARDED_BY(writeMutex);
    IClock* clock VEY_GUARDED_BY(writeMutex) = &DefaultClock::instance();
    // The time of the last record. The trusted clock that replaces the system clock during start-up
    // counts from a whole second, so it runs up to a second behind the records held until then: such
    // a small step back is levelled so the log stays in time order. A real step of the system clock
    // is shown as it is.
    int64_t lastTime VEY_GUARDED_BY(writeMutex) = INT64_MIN;
    std::string line VEY_GUARDED_BY(writeMutex);

    int64_t stamp() VEY_REQUIRES(writeMutex) {
        constexpr int64_t kLevelledStep = 2 * kTicksPerSecond;
        const int64_t now = clock->now();
        if (now >= lastTime || lastTime - now > kLevelledStep) {
            lastTime = now;
        }
        return lastTime;
    }

    ~Impl() {
        Vey::Thread::LockGuard lock(writeMutex);
        closeFile();
    }

    void closeFile() VEY_REQUIRES(writeMutex) {
        if (fd >= 0) {
            if (::close(fd) != 0) {
                failed = true;
            }
            fd = -1;
        }
    }

    bool updateSize() VEY_REQUIRES(writeMutex) {
        const off_t pos = ::lseek(fd, 0, SEEK_END);
        if (pos < 0) {
            return false;
        }
        fileSize = pos > static_cast<off_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(pos);
        return true;
    }

    bool openFile(const std::string& folder, const std::string& baseName) VEY_REQUIRES(writeMutex) {
        filePath.clear();
        for (int i = 0; i < 3; ++i) {
            const std::string candidate =
                folder + baseName + (i > 0 ? std::to_string(i) : std::string()) + ".log";
            const int opened = openForAppend(candidate);
            if (opened >= 0) {
                fd = opened;
                filePath = candidate;
                break;
            }
        }
        if (fd < 0) {
            return false;
        }
        failed = false;
        // Every run starts with a blank line.
        if (!writeAll(fd, "\n", 1) || !updateSize()) {
            closeFile();
            return false;
        }
        return true;
    }

    // Moves the full file to the previous file and starts a new one; false when a step fails. So
    // the previous file always holds what came right before the open one, and a reader of the
    // latest lines finds them in the two. The file with the start of the run is never dropped: while
    // it is the previous file the next rotation first moves it to the start file, which keeps it for
    // the rest of the run.
    bool rotate() VEY_REQUIRES(writeMutex) {
        const std::string previous = previousLogPath(filePath);
        closeFile();
        if (startInPrevious) {
            if (::rename(previous.c_str(), runStartLogPath(filePath).c_str()) != 0) {
                return false;
            }
            startInPrevious = false;
            startKept = true;
        } else {
            ::unlink(previous.c_str());
        }
        if (::rename(filePath.c_str(), previous.c_str()) != 0) {
            return false;
        }
        startInPrevious = runInFile && !startKept;
        runInFile = false;
        fileSize = 0;
        fd = openForAppend(filePath);
        failed = fd < 0;
        return fd >= 0;
    }

    // Without a rotation the file would grow without bound: logging to it ends for the run, said
    // once where someone may still see it.
    void stopAfterFailedRotation() VEY_REQUIRES(writeMutex) {
        const int error = errno;
        closeFile();
        stopped = true;
        enabled = false;
        std::fprintf(stderr, "Logging to '%s' stopped: the full file could not be rotated (%s)\n",
                     filePath.c_str(), std::strerror(error));
    }

    // False when init has finished meanwhile.
    bool hold(Severity severity, const char* function, const std::string& message) VEY_EXCLUDES(writeMutex) {
        Vey::Thread::LockGuard lock(writeMutex);
        if (!holding.load()) {
            return false;
        }
        if (held.size() >= kMaxHeldRecords) {
            ++heldDropped;
            return true;
        }
        held.push_back(HeldRecord{stamp(), foundation::getCurrentThreadId(), severity,
                                  function != nullptr ? function : "", message});
        return true;
    }

    // The held records the threshold lets through, to the open file or else to standard error.
    void releaseHeld(int32_t level) VEY_REQUIRES(writeMutex) {
        holding = false;
        std::vector<HeldRecord> records;
        records.swap(held);
        if (heldDropped > 0) {
            records.push_back(HeldRecord{stamp(), foundation::getCurrentThreadId(), Warn, "vyx::Logger::init",
                                         std::to_string(heldDropped) +
                                             " log records from before the log file opened were dropped"});
            heldDropped = 0;
        }
        std::unique_ptr<IFormatter> own;
        IFormatter* format = formatter.get();
        if (format == nullptr) {
            own = createCsvFormatter();
            format = own.get();
        }
        for (const HeldRecord& kept : records) {
            if (level < static_cast<int32_t>(kept.severity)) {
                continue;
            }
            const LogRecord record{
                lineNumber,    kept.time,   localTime.load() ? 1 : 0, kept.threadId, kept.function.c_str(),
                kept.severity, kept.message};
            line.clear();
            format->formatTo(record, line);
            line.push_back('\n');
            if (fd >= 0) {
                if (writeAll(fd, line.data(), line.size())) {
                    const uint64_t size = uint64_t{fileSize} + line.size();
                    fileSize = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
                    runInFile = true;
                } else {
                    failed = true;
                }
            } else {
                (void)writeAll(STDERR_FILENO, line.data(), line.size());
            }
            ++lineNumber;
        }
    }

    void write(Severity severity, const char* function, const std::string& message) VEY_EXCLUDES(writeMutex) {
        Vey::Thread::LockGuard lock(writeMutex);
        if (formatter == nullptr || stopped) {
            return;
        }
        const LogRecord record{lineNumber,
                               stamp(),
                               localTime.load(std::memory_order_relaxed) ? 1 : 0,
                               foundation::getCurrentThreadId(),
                               function != nullptr ? function : "",
                               severity,
                               message};
        line.clear();
        formatter->formatTo(record, line);
        line.push_back('\n');
        if (fd >= 0 && fileSize > sizeLimit && !rotate()) {
            stopAfterFailedRotation();
            return;
        }
        if (fd < 0) {
            // The file could not be opened again last time: try once more, without rotating,
            // so a backup made by a rotation that did succeed is never thrown away.
            fd = openForAppend(filePath);
            if (fd < 0) {
                return;
            }
            failed = false;
            updateSize();
        }
        if (writeAll(fd, line.data(), line.size())) {
            // Appending: the position is the old end plus what we wrote.
            const uint64_t size = uint64_t{fileSize} + line.size();
            fileSize = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
            runInFile = true;
        } else {
            failed = true;
            updateSize();
        }
        ++lineNumber;
        if (line.capacity() > 64 * 1024) {
            line = std::string();
        }
    }
};

Logger::Logger() : mImpl(std::make_unique<Impl>()) {}

Logger::~Logger() {
    close();
}

bool Logger::init(const char* name, int level, bool localTime) {
    return initInFolder(foundation::getLogFolderPath(""), name, level, localTime);
}

bool Logger::initInFolder(const std::string& folder, const char* name, int level, bool localTime) {
    setLocalTime(localTime);
    bool ok = false;
    {
        Vey::Thread::LockGuard lock(mImpl->writeMutex);
        mImpl->formatter = createCsvFormatter();
        mImpl->closeFile();
        mImpl->stopped = false;
        mImpl->runInFile = false;
        mImpl->startInPrevious = false;
        mImpl->startKept = false;
        std::string dir = folder;
        if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') {
            dir.push_back('/');
        }
        ok = !dir.empty() && mImpl->openFile(dir, foundation::fileNameOf(name != nullptr ? name : ""));
        // Enabled before holding ends, both under the lock: a record of another thread is either
        // held (and released below) or written after the held ones, never lost in between.
        if (ok) {
            setLevel(level);
            mImpl->enabled = true;
        }
        mImpl->releaseHeld(level);
    }
    if (!ok) {
        mImpl->enabled = false;
        if (foundation::ITelemetry* telemetry = foundation::gTelemetry) {
            foundation::TelemetryEvent event("diags.logs.erro");
            event.attributes.set("reason", "");
            telemetry->send(event);
        }
        return false;
    }
    return true;
}

void Logger::setLevel(int level) {
    mImpl->threshold.store(level, std::memory_order_relaxed);
}

void Logger::setLocalTime(bool localTime) {
    mImpl->localTime.store(localTime, std::memory_order_relaxed);
}

void Logger::flush() {
    // Every record reaches the file with its own write; there is no buffer of ours to push.
    Vey::Thread::LockGuard lock(mImpl->writeMutex);
    if (mImpl->fd >= 0 && ::fdatasync(mImpl->fd) != 0 && errno != EINVAL) {
        mImpl->failed = true;
    }
}

void Logger::reopen() {
    Vey::Thread::LockGuard lock(mImpl->writeMutex);
    if (mImpl->fd >= 0 && !mImpl->failed) {
        return;
    }
    if (mImpl->filePath.empty() || mImpl->stopped) {
        return;
    }
    mImpl->closeFile();
    mImpl->fd = openForAppend(mImpl->filePath);
    mImpl->failed = mImpl->fd < 0;
    if (mImpl->fd >= 0) {
        mImpl->updateSize();
    }
    mImpl->enabled = mImpl->fd >= 0;
}

void Logger::log(Severity severity, const char* function, const std::string& message) {
    if (!mImpl->enabled.load(std::memory_order_relaxed)) {
        // Init enables the logger before it ends holding: once holding is over, a second look
        // at enabled tells whether the file takes the record.
        if (mImpl->holding.load() && mImpl->hold(severity, function, message)) {
            return;
        }
        if (!mImpl->enabled.load()) {
            return;
        }
    }
    if (mImpl->threshold.load(std::memory_order_relaxed) < static_cast<int32_t>(severity)) {
        return;
    }
    mImpl->write(severity, function, message);
}

void Logger::setClock(IClock* clock) {
    Vey::Thread::LockGuard lock(mImpl->writeMutex);
    mImpl->clock = clock != nullptr ? clock : &DefaultClock::instance();
}

std::string Logger::filePath() const {
    Vey::Thread::LockGuard lock(mImpl->writeMutex);
    return mImpl->filePath;
}

void Logger::close() {
    mImpl->enabled = false;
    Vey::Thread::LockGuard lock(mImpl->writeMutex);
    if (mImpl->holding.load()) {
        // The file never opened: what was held goes where someone may still see it.
        mImpl->releaseHeld(INT32_MAX);
    }
    mImpl->closeFile();
}

void Logger::setSizeLimit(uint32_t bytes) {
    Vey::Thread::LockGuard lock(mImpl->writeMutex);
    mImpl->sizeLimit = bytes;
}

} // namespace vyx
