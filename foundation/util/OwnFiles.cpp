/*
 * Reads, appends to and replaces files, checking what a path led to on the opened descriptor, so
 * the file tested is the file used. A save creates a temporary in the same folder, writes and
 * syncs it, then renames it over the target, so a reader of the name finds the old contents or the
 * new ones. These steps work relative to one folder descriptor and run under gSaveMutex. The
 * process id in the temporary's name keeps processes apart and lets a later cleanup tell leftovers
 * from files still being written.
 */
#include "foundation/util/OwnFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace vyx::foundation {

namespace {

// A signal can interrupt open before it finishes; that is no failure of the file, so the call is
// repeated.
int retryOpen(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// close may overwrite errno, and the caller of openRegularFileForAppend is to see the error that
// came first.
void closeKeepingErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// "dir/name" -> {"dir", "name"}; a bare name lives in the working folder.
void splitPath(const std::string& path, std::string& folder, std::string& name) {
    // "/a" gives "/" and "a", since cutting at slash 0 would leave an empty folder. "dir/" gives
    // an empty name, which the callers reject.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
        return;
    }
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
}

// A folder of ours. Its mode is the user's choice and never changed here: the temporary is created
// exclusively and without following a link, and the rename replaces whatever is at the name.
int openOwnFolder(const std::string& folder) {
    const int dfd = retryOpen(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        return -1;
    }
    // The owner is read from the open descriptor, so the folder checked is the one the later *at
    // calls work in.
    struct stat st;
    if (::fstat(dfd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(dfd);
        // Set after close, which could change it. saveFile tells UnsafeFolder from OpenFailed by
        // this value.
        errno = EPERM;
        return -1;
    }
    return dfd;
}

// write may take only part of the data: of 10 bytes it may accept 4, and the next round offers the
// other 6. Empty data succeeds without a write.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 counts as failure too; otherwise the loop could spin without progress.
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Accepts the prefix followed by one to ten digits: with prefix "a.tmp", "a.tmp42" gives pid 42,
// while "a.tmp" and "a.tmp4x" are refused. Ten digits are as many as the largest accepted id,
// 2147483647, has.
bool isTemporaryOf(const std::string& entry, const std::string& prefix, pid_t& pid) {
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0 ||
        entry.size() - prefix.size() > 10) {
        return false;
    }
    long value = 0;
    for (size_t i = prefix.size(); i < entry.size(); ++i) {
        if (entry[i] < '0' || entry[i] > '9') {
            return false;
        }
        value = value * 10 + (entry[i] - '0');
    }
    pid = static_cast<pid_t>(value);
    // Zero must not pass: kill with pid 0 addresses the caller's whole process group, not one
    // process.
    return value > 0 && value <= 0x7fffffff;
}

// Saves of the same file from two threads would share the temporary name.
std::mutex gSaveMutex;
// Atomic because setSaveStepObserver stores it without taking gSaveMutex.
std::atomic<SaveStepObserver> gSaveStepObserver{nullptr};

// Runs while saveFile holds gSaveMutex, which is not recursive, so an observer must not save a
// file itself. The pointer is loaded once, so it cannot turn null between the test and the call.
void saveStep(const char* step, const std::string& folder, const std::string& name) {
    if (const SaveStepObserver observer = gSaveStepObserver.load()) {
        observer(step, folder + "/" + name);
    }
}

} // namespace

namespace {

ReadFileResult readRegular(const std::string& path, size_t maxBytes, std::string& out, int extraFlags) {
    out.clear();
    // O_NONBLOCK lets the open of a FIFO return at once, so the type check below can turn it away;
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = retryOpen(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | extraFlags);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return ReadFileResult::Missing;
        }
        // With O_NOFOLLOW a link as the last part of the path fails with ELOOP, hence NotRegular.
        return errno == ELOOP ? ReadFileResult::NotRegular : ReadFileResult::Failed;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return ReadFileResult::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadFileResult::NotRegular;
    }
    // A file of exactly maxBytes is still accepted. The sign is tested first, as the cast would
    // turn a negative size into a huge one.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return ReadFileResult::TooLarge;
    }
    out.reserve(static_cast<size_t>(st.st_size));
    char buffer[16384];
    // Reads to the end of the file rather than for st_size bytes, because the size may have
    // changed since fstat.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            // A partial text is never handed out: out is empty on every result but Read.
            out.clear();
            return ReadFileResult::Failed;
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
        // The file may grow while it is read.
        if (out.size() > maxBytes) {
            ::close(fd);
            out.clear();
            return ReadFileResult::TooLarge;
        }
    }
    ::close(fd);
    return ReadFileResult::Read;
}

} // namespace

ReadFileResult readRegularFile(const std::string& path, size_t maxBytes, std::string& out) {
    return readRegular(path, maxBytes, out, O_NOFOLLOW);
}

ReadFileResult readRegularFileFollowingLinks(const std::string& path, size_t maxBytes, std::string& out) {
    return readRegular(path, maxBytes, out, 0);
}

int openRegularFileForAppend(const std::string& path, uint32_t mode) {
    // Non-blocking: a FIFO without a reader fails at once instead of waiting for one.
    const int fd = retryOpen(path.c_str(),
                             O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                             static_cast<mode_t>(mode));
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK was needed only for the open; it is cleared here because callers are promised a
    // blocking descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    return fd;
}

SaveFileResult saveOwnerOnlyFile(const std::string& path, std::string_view contents) {
    return saveFile(path, contents, FileAccess::OwnerOnly);
}

SaveFileResult saveFile(const std::string& path, std::string_view contents, FileAccess access) {
    std::string folder;
    std::string name;
    splitPath(path, folder, name);
    // A path such as "dir/" names no file to replace.
    if (name.empty()) {
        return SaveFileResult::OpenFailed;
    }
    std::lock_guard<std::mutex> lock(gSaveMutex);
    const int dfd = openOwnFolder(folder);
    if (dfd < 0) {
        // Relies on errno as openOwnFolder left it, so nothing may be called in between.
        return errno == EPERM ? SaveFileResult::UnsafeFolder : SaveFileResult::OpenFailed;
    }
    const std::string temporary = name + ".tmp" + std::to_string(::getpid());
    // Ours from an earlier process with the same id (in a shared folder perhaps someone else's: then
    // the exclusive create below fails rather than writing into it).
    (void)::unlinkat(dfd, temporary.c_str(), 0);
    int fd;
    do {
        // Created with 0600 for both kinds of access; EveryoneReads is widened below, before any
        // contents are written.
        fd = ::openat(dfd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ::close(dfd);
        return SaveFileResult::OpenFailed;
    }
    // The umask may have taken read bits away that others need.
    if (access == FileAccess::EveryoneReads && ::fchmod(fd, 0644) != 0) {
        ::close(fd);
        (void)::unlinkat(dfd, temporary.c_str(), 0);
        ::close(dfd);
        return SaveFileResult::WriteFailed;
    }
    saveStep("created", folder, temporary);
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an incomplete file.
    bool ok = writeAll(fd, contents) && ::fsync(fd) == 0;
    // close stands first so that it runs even when writing failed; its own error also makes the
    // save fail.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        (void)::unlinkat(dfd, temporary.c_str(), 0);
        ::close(dfd);
        return SaveFileResult::WriteFailed;
    }
    saveStep("written", folder, temporary);
    // A link at the name is replaced, never followed.
    if (::renameat(dfd, temporary.c_str(), dfd, name.c_str()) != 0) {
        (void)::unlinkat(dfd, temporary.c_str(), 0);
        ::close(dfd);
        return SaveFileResult::RenameFailed;
    }
    (void)::fsync(dfd);
    ::close(dfd);
    saveStep("renamed", folder, name);
    return SaveFileResult::Saved;
}

void setSaveStepObserver(SaveStepObserver observer) {
    gSaveStepObserver.store(observer);
}

// Gives 0 both when nothing was left over and when the folder cannot be opened or is not ours.
size_t removeStaleTemporaries(const std::string& path) {
    std::string folder;
    std::string name;
    splitPath(path, folder, name);
    if (name.empty()) {
        return 0;
    }
    const int dfd = openOwnFolder(folder);
    if (dfd < 0) {
        return 0;
    }
    // On success the stream owns dfd and closedir closes it; on failure it is still ours to close.
    DIR* dir = ::fdopendir(dfd);
    if (dir == nullptr) {
        ::close(dfd);
        return 0;
    }
    const std::string prefix = name + ".tmp";
    size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        pid_t pid = 0;
        // Only names built the way saveFile builds them are considered, so other files in the
        // folder stay.
        if (!isTemporaryOf(entry->d_name, prefix, pid)) {
            continue;
        }
        // A saver that is still running finishes its own.
        if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM)) {
            continue;
        }
        // Reached when kill found no such process, or when the id is our own.
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    ::closedir(dir);
    return removed;
}

const char* toString(ReadFileResult result) {
    switch (result) {
    case ReadFileResult::Read:
        return "read";
    case ReadFileResult::Missing:
        return "missing";
    case ReadFileResult::NotRegular:
        return "not a regular file";
    case ReadFileResult::TooLarge:
        return "too large";
    case ReadFileResult::Failed:
        return "unreadable";
    }
    // Reached only by a value outside the enum, such as one cast from an integer.
    return "unknown";
}

const char* toString(SaveFileResult result) {
    switch (result) {
    case SaveFileResult::Saved:
        return "saved";
    case SaveFileResult::UnsafeFolder:
        return "the folder is not ours";
    case SaveFileResult::OpenFailed:
        return "the file cannot be created";
    case SaveFileResult::WriteFailed:
        return "the file cannot be written";
    case SaveFileResult::RenameFailed:
        return "the file cannot be replaced";
    }
    return "unknown";
}

} // namespace vyx::foundation
