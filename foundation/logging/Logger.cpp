#include "foundation/logging/Logger.h"

#include <atomic>
#include <cerrno>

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

namespace vyx {

namespace {

// Appending, shared with readers and other writers, closed on exec.
int openForAppend(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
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

// The backup keeps the file's own name: "Portavo.log" -> "Portavo.bak". Only a ".log" at the
// end of the name counts, never one in a folder name.
std::string backupPathFor(const std::string& path) {
    static const std::string kSuffix = ".log";
    if (path.size() >= kSuffix.size() &&
        path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
        return path.substr(0, path.size() - kSuffix.size()) + ".bak";
    }
    return path + ".bak";
}

} // namespace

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
    std::unique_ptr<IFormatter> formatter VEY_GUARDED_BY(writeMutex);
    IClock* clock VEY_GUARDED_BY(writeMutex) = &DefaultClock::instance();
    std::string line VEY_GUARDED_BY(writeMutex);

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

    // Moves the full file aside and starts a new one. When the move fails the old file is kept
    // open, so nothing is lost and the move is tried again at the next record.
    void rotate() VEY_REQUIRES(writeMutex) {
        const std::string backup = backupPathFor(filePath);
        closeFile();
        ::unlink(backup.c_str());
        const bool moved = ::rename(filePath.c_str(), backup.c_str()) == 0;
        if (moved) {
            fileSize = 0;
        }
        fd = openForAppend(filePath);
        failed = fd < 0;
        if (fd >= 0 && !moved) {
            updateSize();
        }
    }

    void write(Severity severity, const char* function, const std::string& message) VEY_EXCLUDES(writeMutex) {
        Vey::Thread::LockGuard lock(writeMutex);
        if (formatter == nullptr) {
            return;
        }
        const LogRecord record{lineNumber,
                               clock->now(),
                               localTime.load(std::memory_order_relaxed) ? 1 : 0,
                               foundation::getCurrentThreadId(),
                               function != nullptr ? function : "",
                               severity,
                               message};
        line.clear();
        formatter->formatTo(record, line);
        line.push_back('\n');
        if (fd >= 0 && fileSize > sizeLimit) {
            rotate();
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
        std::string dir = folder;
        if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') {
            dir.push_back('/');
        }
        ok = !dir.empty() && mImpl->openFile(dir, foundation::fileNameOf(name != nullptr ? name : ""));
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
    setLevel(level);
    mImpl->enabled = true;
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
    if (mImpl->filePath.empty()) {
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
    if (!mImpl->enabled.load(std::memory_order_relaxed) ||
        mImpl->threshold.load(std::memory_order_relaxed) < static_cast<int32_t>(severity)) {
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
    mImpl->closeFile();
}

void Logger::setSizeLimit(uint32_t bytes) {
    Vey::Thread::LockGuard lock(mImpl->writeMutex);
    mImpl->sizeLimit = bytes;
}

} // namespace vyx
