#include "crash/platform/CrashFiles.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace Vey::Debug::Platform {

namespace {

int openChecked(const char* path, int flags) {
    int fd;
    do {
        fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int OpenPrivateFileForWrite(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return -1;
    }
    // Truncated only once the file is known to be ours.
    const int fd = openChecked(path, O_WRONLY | O_CREAT | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    if (ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

std::FILE* OpenPrivateStream(const char* path) {
    const int fd = OpenPrivateFileForWrite(path);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
    }
    return stream;
}

bool WritePrivateFile(const char* path, const void* data, size_t size) {
    const int fd = OpenPrivateFileForWrite(path);
    if (fd < 0) {
        return false;
    }
    const auto* bytes = static_cast<const char*>(data);
    size_t written = 0;
    while (written < size) {
        const ssize_t got = write(fd, bytes + written, size - written);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        written += static_cast<size_t>(got);
    }
    return close(fd) == 0 && written == size;
}

namespace {

bool readRegular(const char* path, size_t maxSize, bool tail, std::string& out) {
    out.clear();
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        (!tail && static_cast<uint64_t>(st.st_size) > maxSize)) {
        close(fd);
        return false;
    }
    uint64_t length = static_cast<uint64_t>(st.st_size);
    if (length > maxSize) {
        if (lseek(fd, static_cast<off_t>(length - maxSize), SEEK_SET) < 0) {
            close(fd);
            return false;
        }
        length = maxSize;
    }
    out.resize(static_cast<size_t>(length));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = read(fd, out.data() + done, out.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    out.resize(done);
    close(fd);
    return true;
}

} // namespace

bool ReadRegularFile(const char* path, size_t maxSize, std::string& out) {
    return readRegular(path, maxSize, false, out);
}

bool ReadFileTail(const char* path, size_t maxBytes, std::string& out) {
    return readRegular(path, maxBytes, true, out);
}

bool ReadOwnFileTail(const char* folder, const char* name, size_t maxBytes, std::string& out) {
    out.clear();
    if (folder == nullptr || folder[0] == '\0' || name == nullptr || name[0] == '\0' ||
        std::strchr(name, '/') != nullptr) {
        return false;
    }
    // A trailing separator would have the last folder followed even if it were a link.
    std::string folderPath = folder;
    while (folderPath.size() > 1 && folderPath.back() == '/') {
        folderPath.pop_back();
    }
    const int dir = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dir);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        st.st_size < 0) {
        close(fd);
        return false;
    }
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    const uint64_t from = length > maxBytes ? length - maxBytes : 0;
    out.resize(static_cast<size_t>(length - from));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(from + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    out.resize(done);
    close(fd);
    return true;
}

bool ReservePrivateTempFile(const char* folder, char* out, size_t capacity) {
    if (folder == nullptr || folder[0] == '\0' || out == nullptr || capacity == 0) {
        return false;
    }
    const size_t length = std::strlen(folder);
    const char* separator = folder[length - 1] == '/' ? "" : "/";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint32_t number = static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(now.tv_sec) ^
                      (static_cast<uint32_t>(getpid()) << 16);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        number = number * 1664525u + 1013904223u;
        const int n = std::snprintf(out, capacity, "%s%stemp%u.tmp", folder, separator, number);
        if (n < 0 || static_cast<size_t>(n) >= capacity) {
            out[0] = '\0';
            return false;
        }
        int fd;
        do {
            fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    out[0] = '\0';
    return false;
}

} // namespace Vey::Debug::Platform
