/*
 * Opens, reads, writes and removes crash files so that checks are made on the opened descriptor
 * rather than on a path that could change meaning in between. OpenCrashFolder walks to a folder,
 * verifies it and publishes it through an atomic pointer; later calls load that pointer without a
 * lock. A path whose folder part matches the published text is opened relative to the held
 * descriptor, other paths mostly by their full name. Writers share one open routine that verifies
 * a file before emptying it. Without a published folder the functions still work, going by the
 * given path.
 */
#include "crash/platform/CrashFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "base/thread/ThreadAnnotations.h"

namespace Vey::Debug::Platform {

namespace {

// ----- the crash folder -----

struct CrashFolder {
    // Nothing closes this when the struct is destroyed, so a folder that is dropped must hold no
    // open descriptor.
    int fd = -1;
    // Without a trailing separator ("/" stays "/").
    std::string path;
};

// Serializes opening and closing of the folder. Readers do not take it; they rely on the atomic
// pointer alone.
Vey::Thread::StdMutex gFolderLock;
// Every folder made stays, open: a crash on another thread may be using the one it read last.
std::vector<std::unique_ptr<CrashFolder>> gFolders VEY_GUARDED_BY(gFolderLock);
// Stored with release and loaded with acquire, so a reader that sees the pointer also sees the
// filled path and descriptor. Null means no folder is in use.
std::atomic<const CrashFolder*> gCrashFolder{nullptr};

// Gives -1 on failure with errno as openat left it; ReservePrivateTempFile depends on that to tell
// a taken name from other errors.
int retryOpenAt(int dir, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = openat(dir, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Empty names from doubled slashes are dropped. Appending "/var/log" gives "log", "var", so
// pop_back yields "var" first. A link's target appended later lies on top and is walked before the
// names still waiting.
void appendNames(const std::string& path, std::vector<std::string>& names) {
    // Walked from the back: the first name of the path ends up last.
    std::vector<std::string> forward;
    for (size_t at = 0; at < path.size();) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > at) {
            forward.push_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    names.insert(names.end(), forward.rbegin(), forward.rend());
}

// Opens `path` one name at a time from the root. A link is followed only when it is root's or this
// process's user's; anything else on the way ends the walk.
int openFolderOnce(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        return -1;
    }
    // Ends the walk when links lead in a circle: the 41st link is refused.
    constexpr int kMaxLinks = 40;
    int links = 0;
    std::vector<std::string> names;
    appendNames(path, names);
    int current = retryOpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
    while (current >= 0 && !names.empty()) {
        const std::string name = names.back();
        names.pop_back();
        if (name == ".") {
            continue;
        }
        // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so the type, owner and
        // target below are all read from one object even if the name is replaced meanwhile.
        const int next = retryOpenAt(current, name.c_str(), O_PATH | O_NOFOLLOW);
        struct stat st {};
        if (next < 0 || fstat(next, &st) != 0) {
            if (next >= 0) {
                close(next);
            }
            close(current);
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            close(current);
            current = next;
            continue;
        }
        char target[4096];
        // The empty name makes readlinkat read the link that `next` refers to. What is neither
        // folder nor link gets -1 and is refused below.
        const ssize_t length =
            S_ISLNK(st.st_mode) ? readlinkat(next, "", target, sizeof(target)) : static_cast<ssize_t>(-1);
        close(next);
        // readlinkat does not report truncation, so a target that fills the whole buffer is
        // refused as possibly cut short.
        if (length <= 0 || static_cast<size_t>(length) >= sizeof(target) || ++links > kMaxLinks ||
            (st.st_uid != 0 && st.st_uid != geteuid())) {
            close(current);
            return -1;
        }
        const std::string resolved(target, static_cast<size_t>(length));
        appendNames(resolved, names);
        // A relative target goes on from `current`, the folder holding the link. An absolute one
        // restarts at the root: for "/a/b" with "a" linking to "/x/y", the names then popped are
        // "x", "y", "b".
        if (resolved[0] == '/') {
            close(current);
            current = retryOpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
        }
    }
    if (current < 0) {
        return -1;
    }
    // Reopening "." turns the O_PATH descriptor into an ordinary one for the very folder reached,
    // without resolving the path again.
    const int folder = retryOpenAt(current, ".", O_RDONLY | O_DIRECTORY);
    close(current);
    // Root's is root's alone; a user's may be open to the user's own group, as folders made with a
    // group-writable mask are.
    const mode_t othersWrite = geteuid() == 0 ? (S_IWGRP | S_IWOTH) : S_IWOTH;
    struct stat st {};
    // The owner must be the effective user, and this is checked on the descriptor that is kept.
    if (folder >= 0 && (fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
                        (st.st_mode & othersWrite) != 0)) {
        close(folder);
        return -1;
    }
    return folder;
}

// "/a//" becomes "/a". OpenCrashFolder stores this form, and crashFolderFor trims its input
// likewise, so the two can be compared byte by byte.
std::string withoutTrailingSeparators(const char* path) {
    std::string text = path;
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// The crash folder when the `length` bytes at `folder` name it (trailing separators aside).
const CrashFolder* crashFolderFor(const char* folder, size_t length) {
    const CrashFolder* current = gCrashFolder.load(std::memory_order_acquire);
    if (current == nullptr || folder == nullptr) {
        return nullptr;
    }
    while (length > 1 && folder[length - 1] == '/') {
        --length;
    }
    // The comparison is of text only: another spelling of the same folder, such as one through a
    // link or "..", does not match. Equal lengths are checked first so that memcmp stays inside
    // both strings.
    return length == current->path.size() && std::memcmp(folder, current->path.data(), length) == 0 ? current
                                                                                                    : nullptr;
}

// The crash folder and the file's name in it when `path` names a file directly in that folder.
// Crash-time: nothing is allocated.
const CrashFolder* splitCrashPath(const char* path, const char*& name) {
    const char* slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
    if (slash == nullptr || slash[1] == '\0' || std::strcmp(slash + 1, ".") == 0 ||
        std::strcmp(slash + 1, "..") == 0) {
        return nullptr;
    }
    // Points into `path`, so it is valid only as long as the caller's string.
    name = slash + 1;
    // For "/var/crash/a.txt" the folder is the first 10 bytes. For "/a.txt" the slash is at offset
    // 0, and length 1 keeps the root "/".
    return crashFolderFor(path, slash == path ? 1 : static_cast<size_t>(slash - path));
}

// Opens a crash file through the crash folder when it lies there, else by its path; a final link is
// never followed.
int openCrashFile(const char* path, int flags, mode_t mode = 0) {
    const char* name = nullptr;
    if (const CrashFolder* folder = splitCrashPath(path, name)) {
        // Going through the held descriptor keeps the file in the verified folder even if the
        // folder's path has since been renamed or replaced.
        return retryOpenAt(folder->fd, name, flags | O_NOFOLLOW, mode);
    }
    return retryOpenAt(AT_FDCWD, path, flags | O_NOFOLLOW, mode);
}

// Accepts only a regular file of the effective user. An existing file with mode 0644 has group and
// other bits set (0644 & 077 is 044), so it is narrowed to 0600, or refused if that fails.
int openChecked(const char* path, int flags) {
    const int fd = openCrashFile(path, flags, 0600);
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

// Gives a descriptor the caller must close, or -1. O_NONBLOCK during the open keeps a FIFO at this
// path from blocking the caller until a reader appears.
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
    // Non-blocking mode was wanted only for the open; failing to clear it is not treated as an
    // error.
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
    // fdopen does not truncate; that is already done. On success the stream owns the descriptor
    // and fclose closes it.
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
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. On failure
    // the partly written file stays.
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
    // close comes first in the condition so that it runs even after a short write; an error it
    // reports also counts as failure.
    return close(fd) == 0 && written == size;
}

namespace {

// With `tail` false a file over maxSize is refused; with `tail` true its last maxSize bytes are
// read. `out` is emptied first, so a refused file leaves no old content.
bool readRegular(const char* path, size_t maxSize, bool tail, std::string& out) {
    out.clear();
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    const int fd = openCrashFile(path, O_RDONLY | O_NONBLOCK);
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
    // Reached only for a tail: with 1000 bytes and a maximum of 300, reading starts at offset 700.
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
    // The file may have shrunk since fstat; `out` is cut to the bytes really read, and the result
    // is still true.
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

// Stricter than ReadFileTail: the name must be a single component, and the file must belong to the
// effective user.
bool ReadOwnFileTail(const char* folder, const char* name, size_t maxBytes, std::string& out) {
    out.clear();
    if (folder == nullptr || folder[0] == '\0' || name == nullptr || name[0] == '\0' ||
        std::strchr(name, '/') != nullptr) {
        return false;
    }
    int fd = -1;
    if (const CrashFolder* crashFolder = crashFolderFor(folder, std::strlen(folder))) {
        fd = retryOpenAt(crashFolder->fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    } else if (gCrashFolder.load(std::memory_order_acquire) != nullptr) {
        // With a crash folder, our log is read there or not at all.
        return false;
    } else {
        // A trailing separator would have the last folder followed even if it were a link.
        const std::string folderPath = withoutTrailingSeparators(folder);
        const int dir =
            retryOpenAt(AT_FDCWD, folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
        if (dir < 0) {
            return false;
        }
        fd = retryOpenAt(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        close(dir);
    }
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    // A link count other than 1 is refused, since another hard link means the same file is also
    // reachable under a different name.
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
        // pread takes the offset explicitly, so no seek is needed: 1000 bytes with a limit of 300
        // are read from 700 on.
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

bool OpenCrashFolder(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    auto folder = std::make_unique<CrashFolder>();
    folder->path = withoutTrailingSeparators(path);
    folder->fd = openFolderOnce(folder->path);
    Vey::Thread::LockGuard lock(gFolderLock);
    // A failed open also withdraws the folder published before, so later calls do not go on using
    // the old one.
    if (folder->fd < 0) {
        gCrashFolder.store(nullptr, std::memory_order_release);
        return false;
    }
    // The address stays valid after the move below, as moving a unique_ptr does not move the
    // object it owns.
    gCrashFolder.store(folder.get(), std::memory_order_release);
    gFolders.push_back(std::move(folder));
    return true;
}

// Only withdraws the pointer; the folder's descriptor stays open for a thread that has already
// loaded it.
void CloseCrashFolder() {
    Vey::Thread::LockGuard lock(gFolderLock);
    gCrashFolder.store(nullptr, std::memory_order_release);
}

bool RemoveCrashFile(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    const char* name = nullptr;
    if (const CrashFolder* folder = splitCrashPath(path, name)) {
        // With flags 0 unlinkat removes no directory, and a link is removed itself rather than its
        // target.
        return unlinkat(folder->fd, name, 0) == 0;
    }
    return unlink(path) == 0;
}

// On success the empty file exists, closed, and `out` holds its path; the caller fills and removes
// it. A null `folder` means the current crash folder.
bool ReservePrivateTempFile(const char* folder, char* out, size_t capacity) {
    if (folder == nullptr) {
        const CrashFolder* crashFolder = gCrashFolder.load(std::memory_order_acquire);
        folder = crashFolder != nullptr ? crashFolder->path.c_str() : nullptr;
    }
    if (folder == nullptr || folder[0] == '\0' || out == nullptr || capacity == 0) {
        return false;
    }
    const size_t length = std::strlen(folder);
    const char* separator = folder[length - 1] == '/' ? "" : "/";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The seed only makes collisions rare. Uniqueness comes from O_EXCL below, which fails if the
    // name exists.
    uint32_t number = static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(now.tv_sec) ^
                      (static_cast<uint32_t>(getpid()) << 16);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        number = number * 1664525u + 1013904223u;
        const int n = std::snprintf(out, capacity, "%s%stemp%u.tmp", folder, separator, number);
        // snprintf returns the length needed without the terminator, so n equal to capacity is
        // already cut off. "/tmp/temp4294967295.tmp" has 23 characters and needs a capacity of 24.
        if (n < 0 || static_cast<size_t>(n) >= capacity) {
            out[0] = '\0';
            return false;
        }
        const int fd = openCrashFile(out, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        // Only a taken name is worth another try; a missing folder or denied access would fail for
        // each number alike.
        if (errno != EEXIST) {
            break;
        }
    }
    out[0] = '\0';
    return false;
}

} // namespace Vey::Debug::Platform
