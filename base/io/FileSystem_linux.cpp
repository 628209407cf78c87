/*
 * Carries a Windows-style file interface onto Linux system calls. Paths pass through nativePath on
 * the way in, and failing system calls come back through fail or failPath, which turn errno into a
 * Windows error value. An open file's handle is its descriptor number, while a search handle is a
 * pointer to a heap-allocated FindState, so the two kinds must never be swapped between
 * CloseHandle and FindClose. A listing runs from FindFirstFile through FindNextFile until that
 * returns false, and ends with FindClose, which frees the state.
 */
#include "base/io/FileSystem.h"

#include "base/io/IoText.h"
#include "base/io/WinError.h"
#include "base/stdc/EnvironmentLock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Vey::IO::FileSystem {

namespace {

// Successful calls leave the earlier value in place, so it means something only right after a call
// has reported failure.
thread_local uint32_t tLastError = 0;

// Backslashes are separators for this library; the system only knows '/'.
std::string nativePath(const char16_t* path) {
    // A null path comes out as an empty string, and an unpaired surrogate becomes U+FFFD.
    std::string out = detail::ToUtf8(path);
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        }
    }
    return out;
}

// Looks one level up only: "/a/b/c/" loses its trailing separator and is cut to "/a/b", which must
// be a folder. Because stat follows links, a link to a folder counts as one.
bool parentExists(const std::string& path) {
    std::string p = path;
    while (!p.empty() && p.back() == '/') {
        p.pop_back();
    }
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        return true; // relative to the current directory
    }
    // For "/name" the cut would leave an empty string, which stat rejects, although the root
    // exists.
    if (slash == 0) {
        return true;
    }
    struct stat st;
    return ::stat(p.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Several codes share one result, so the translation cannot be reversed, and a code without a
// case, such as ELOOP, ends as kGenFailure. Callers needing a different value for a code must
// catch it first, as CreateDirectory does with EEXIST.
uint32_t mapErrno(int e) {
    switch (e) {
    case 0:
        return Error::kSuccess;
    case ENOENT:
        return Error::kFileNotFound;
    case ENOTDIR:
        return Error::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
        return Error::kAccessDenied;
    case EBADF:
        return Error::kInvalidHandle;
    case ENOMEM:
        return Error::kNotEnoughMemory;
    case EMFILE:
    case ENFILE:
        return Error::kTooManyOpenFiles;
    case EXDEV:
        return Error::kNotSameDevice;
    case EROFS:
        return Error::kWriteProtect;
    case EBUSY:
    case ETXTBSY:
        return Error::kSharingViolation;
    case EEXIST:
        return Error::kFileExists;
    case EINVAL:
        return Error::kInvalidParameter;
    case ENOSPC:
    case EDQUOT:
        return Error::kDiskFull;
    case ENOTEMPTY:
        return Error::kDirNotEmpty;
    case ENAMETOOLONG:
        return Error::kFilenameExcedRange;
    case EFBIG:
        return Error::kFileTooLarge;
    case EIO:
        return Error::kIoDevice;
    default:
        return Error::kGenFailure;
    }
}

bool fail(int e) {
    tLastError = mapErrno(e);
    return false;
}

// A missing file in a missing folder is "path not found", as the system reports it there.
bool failPath(int e, const std::string& path) {
    // The code arrives by value because parentExists makes a system call of its own, which may
    // overwrite errno. For "/a/b.txt" ENOENT becomes kPathNotFound when "/a" is missing and
    // kFileNotFound when it is there.
    tLastError = (e == ENOENT && !parentExists(path)) ? Error::kPathNotFound : mapErrno(e);
    return false;
}

int fdOf(Handle h) {
    return static_cast<int>(h);
}

void fillInfo(const std::string& path, const struct stat& st, FileInfo* info) {
    info->isDirectory = S_ISDIR(st.st_mode);
    info->lastWriteTime = st.st_mtime;
    info->lastAccessTime = st.st_atime;
    // The modification time stands in until statx delivers a real birth time.
    info->creationTime = st.st_mtime;
    // A folder's st_size depends on the file system and says nothing about its contents, so
    // folders report 0.
    info->size = info->isDirectory ? 0 : static_cast<uint64_t>(st.st_size);
    struct statx sx;
    // The mask has to be tested as well: statx also succeeds on file systems that record no birth
    // time, and then leaves that bit clear.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME) != 0) {
        info->creationTime = sx.stx_btime.tv_sec;
    }
}

// Windows wildcard matching: '*' any run, '?' one unit, ASCII letters without regard to case.
char16_t fold(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
}

// Works without recursion by remembering only the latest '*' and where its run ends. For "a*c"
// against "abcc", 'b' fails against 'c', so the star takes it; the first 'c' then matches but
// leaves text over, so the star grows again and the last 'c' completes the match.
bool wildcardMatch(const char16_t* p, const char16_t* s) {
    const char16_t* star = nullptr;
    const char16_t* resume = nullptr;
    while (*s != 0) {
        if (*p == u'*') {
            star = p++;
            resume = s;
        } else if (*p == u'?' || (*p != 0 && fold(*p) == fold(*s))) {
            ++p;
            ++s;
        } else if (star != nullptr) {
            // Mismatch after a star: let the star take one more unit and retry the rest of the
            // pattern from there.
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end match an empty run, so "abc*" accepts "abc".
    while (*p == u'*') {
        ++p;
    }
    return *p == 0;
}

// Owned by the search handle from FindFirstFile until FindClose.
struct FindState {
    FindState() = default;
    // A copy would close the same directory stream twice.
    FindState(const FindState&) = delete;
    FindState& operator=(const FindState&) = delete;
    ~FindState() {
        if (dir != nullptr) {
            ::closedir(dir);
        }
    }

    // Stays null for a search without wildcards, which never reads the folder.
    DIR* dir = nullptr;
    std::string folder; // ends with '/'
    std::u16string pattern;
    // Set when the specification names one entry. FindFirstFile has already delivered it, so the
    // next step ends the listing.
    bool single = false;
};

// Returns false when the entry has vanished since its name was read or when its name does not fit.
// It sets no last error itself; the callers decide what the failure means.
bool fillEntry(const std::string& fullPath, const char* name, FindEntry* entry) {
    struct stat st;
    if (::lstat(fullPath.c_str(), &st) != 0) {
        return false;
    }
    // The conversion returns the full length even when it had to cut, so this test catches
    // truncation. With the terminator, 259 units fit and 260 do not; a shortened name could refer
    // to another file.
    if (detail::Utf8ToUtf16(name, detail::kTerminated, entry->name, kFindNameUnits) >= kFindNameUnits) {
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        // A link is listed as a file so that walks never follow it out of the tree.
        struct stat target;
        // Size and times describe the link's target; a dangling link falls back to its own data
        // and is still listed.
        const bool ok = ::stat(fullPath.c_str(), &target) == 0;
        fillInfo(fullPath, ok ? target : st, &entry->info);
        entry->info.isDirectory = false;
    } else {
        fillInfo(fullPath, st, &entry->info);
    }
    return true;
}

bool nextMatch(FindState* state, FindEntry* entry) {
    if (state->single || state->dir == nullptr) {
        tLastError = Error::kNoMoreFiles;
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared on each pass because the calls made for the previous entry may have left a
        // value behind.
        errno = 0;
        struct dirent* d = ::readdir(state->dir);
        if (d == nullptr) {
            tLastError = errno != 0 ? mapErrno(errno) : Error::kNoMoreFiles;
            return false;
        }
        const std::u16string name16 = detail::ToUtf16(d->d_name);
        if (!wildcardMatch(state->pattern.c_str(), name16.c_str())) {
            continue;
        }
        // An entry that cannot be described is passed over, so one file deleted during the listing
        // does not end it.
        if (fillEntry(state->folder + d->d_name, d->d_name, entry)) {
            return true;
        }
    }
}

std::string homeFolder() {
    std::string home;
    if (Vey::StdC::GetEnvironmentVariable("HOME", home) && !home.empty()) {
        return home;
    }
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof(buf), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        // pw_dir points into buf, so the text must be copied into the returned string before this
        // function ends.
        return result->pw_dir;
    }
    return std::string();
}

std::string xdgFolder(const char* variable, const char* fallbackUnderHome) {
    std::string value;
    // A relative value is ignored just like a missing one, and the fallback under the home folder
    // is used. Without a home folder the result is empty.
    if (Vey::StdC::GetEnvironmentVariable(variable, value) && !value.empty() && value[0] == '/') {
        return value;
    }
    const std::string home = homeFolder();
    return home.empty() ? std::string() : home + "/" + fallbackUnderHome;
}

// Creates each prefix in turn: for "/a/b" the empty prefix before the first separator is skipped,
// then "/a" and "/a/b" are made. Folders made before a failure stay.
bool makeFolders(const std::string& path) {
    std::string partial;
    size_t i = 0;
    while (i <= path.size()) {
        const size_t slash = path.find('/', i);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        partial = path.substr(0, end);
        // EEXIST is accepted without asking what exists. A file in the way is caught later, by the
        // next mkdir or by the final stat.
        if (!partial.empty() && ::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            return fail(errno);
        }
        if (slash == std::string::npos) {
            break;
        }
        i = slash + 1;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

size_t putFolder(std::string path, char16_t* buffer, size_t capacity) {
    if (path.empty()) {
        return 0;
    }
    if (path.back() != '/') {
        path.push_back('/');
    }
    const size_t n = detail::Utf8ToUtf16(path.c_str(), path.size(), buffer, capacity);
    // The length excludes the terminator, so equality already means the text was cut: "/tmp/" has
    // 5 units and needs a capacity of 6.
    return n < capacity ? n : 0;
}

} // namespace

uint32_t GetLastError() {
    return tLastError;
}
void SetLastError(uint32_t error) {
    tLastError = error;
}

// The share argument is accepted and ignored: opening takes no lock and excludes no other user of
// the file.
Handle CreateFile(const char16_t* path, uint32_t access, uint32_t creation, uint32_t, uint32_t hints) {
    const std::string p = nativePath(path);
    if (p.empty()) {
        tLastError = Error::kPathNotFound;
        return kInvalidHandle;
    }
    int flags = O_CLOEXEC;
    const bool read = (access & kAccessRead) != 0;
    const bool write = (access & kAccessWrite) != 0;
    if (read && write) {
        flags |= O_RDWR;
    } else if (write) {
        flags |= O_WRONLY;
    } else if (read) {
        flags |= O_RDONLY;
    } else {
        tLastError = Error::kInvalidParameter;
        return kInvalidHandle;
    }
    switch (creation) {
    case kCreateNew:
        // O_EXCL makes the existence test and the creation one step, so two callers cannot both
        // create the file.
        flags |= O_CREAT | O_EXCL;
        break;
    case kCreateAlways:
        flags |= O_CREAT | O_TRUNC;
        break;
    case kOpenExisting:
        break;
    case kOpenAlways:
        flags |= O_CREAT;
        break;
    case kTruncateExisting:
        // Truncation changes the file, so a request without write access is refused before
        // anything is opened.
        if (!write) {
            tLastError = Error::kInvalidParameter;
            return kInvalidHandle;
        }
        flags |= O_TRUNC;
        break;
    default:
        tLastError = Error::kInvalidParameter;
        return kInvalidHandle;
    }
    int fd;
    // A signal can interrupt a slow open before it has done anything, so the call is repeated.
    do {
        fd = ::open(p.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failPath(errno, p);
        return kInvalidHandle;
    }
    struct stat st;
    // Linux opens a folder for reading without complaint. It is turned away here so that a file
    // handle never refers to a folder.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        tLastError = Error::kAccessDenied;
        return kInvalidHandle;
    }
    // Hints are advice to the page cache; a failure to apply them is ignored, and sequential wins
    // when both are given.
    if ((hints & kHintSequential) != 0) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    } else if ((hints & kHintRandom) != 0) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    }
    return fd;
}

bool CloseHandle(Handle handle) {
    if (handle == kInvalidHandle) {
        tLastError = Error::kInvalidHandle;
        return false;
    }
    // Linux has already released the descriptor when close reports EINTR. Calling close again
    // could hit a file another thread has just opened under the same number, so this counts as
    // success.
    return ::close(fdOf(handle)) == 0 || errno == EINTR ? true : fail(errno);
}

bool GetFileSize(Handle handle, uint64_t* size) {
    struct stat st;
    if (::fstat(fdOf(handle), &st) != 0) {
        return fail(errno);
    }
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool SetFilePointer(Handle handle, int64_t distance, uint32_t method, uint64_t* newPosition) {
    // Any method other than kMoveCurrent and kMoveEnd is taken as a move from the beginning.
    const int whence = method == kMoveCurrent ? SEEK_CUR : method == kMoveEnd ? SEEK_END : SEEK_SET;
    const off_t pos = ::lseek(fdOf(handle), static_cast<off_t>(distance), whence);
    if (pos < 0) {
        // Moving by -20 from position 10 would land at -10; lseek refuses with EINVAL and the
        // position stays at 10.
        tLastError = errno == EINVAL ? Error::kNegativeSeek : mapErrno(errno);
        return false;
    }
    if (newPosition != nullptr) {
        *newPosition = static_cast<uint64_t>(pos);
    }
    return true;
}

// Keeps reading until count bytes have arrived or the data ends, since one read may return less.
// Asking for 100 bytes of a 60-byte file gives true with 60, and the next call gives true with 0,
// so callers detect the end by the count. On a pipe this waits for the full count or the writer's
// close. After a failure bytesRead still tells how much arrived.
bool ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t* bytesRead) {
    uint32_t done = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (done < count) {
        const ssize_t n = ::read(fdOf(handle), out + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *bytesRead = done;
            return fail(errno);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    *bytesRead = done;
    return true;
}

// A single write may take only part of the data, so the rest is offered again from where it
// stopped. On failure bytesWritten holds the part already written, which stays in the file.
bool WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t* bytesWritten) {
    uint32_t done = 0;
    const auto* in = static_cast<const unsigned char*>(buffer);
    while (done < count) {
        const ssize_t n = ::write(fdOf(handle), in + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *bytesWritten = done;
            return fail(errno);
        }
        // No progress and no error would repeat forever, so it is reported as a full disk.
        if (n == 0) {
            *bytesWritten = done;
            tLastError = Error::kDiskFull;
            return false;
        }
        done += static_cast<uint32_t>(n);
    }
    *bytesWritten = done;
    return true;
}

bool FlushFileBuffers(Handle handle) {
    if (::fsync(fdOf(handle)) == 0) {
        return true;
    }
    // Devices and pipes have nothing to flush.
    return errno == EINVAL || errno == EROFS ? true : fail(errno);
}

// The current position becomes the file's length, so callers move the pointer first. A position
// past the old end extends the file with zeros, and the position itself does not change.
bool SetEndOfFile(Handle handle) {
    const off_t pos = ::lseek(fdOf(handle), 0, SEEK_CUR);
    if (pos < 0) {
        return fail(errno);
    }
    return ::ftruncate(fdOf(handle), pos) == 0 ? true : fail(errno);
}

bool GetFileAttributes(const char16_t* path, FileInfo* info) {
    const std::string p = nativePath(path);
    struct stat st;
    if (p.empty()) {
        tLastError = Error::kPathNotFound;
        return false;
    }
    // Follows links, unlike a listing: a link to a folder is a folder here, while FindFirstFile
    // and FindNextFile report it as a file.
    if (::stat(p.c_str(), &st) != 0) {
        return failPath(errno, p);
    }
    fillInfo(p, st, info);
    return true;
}

bool DeleteFile(const char16_t* path) {
    const std::string p = nativePath(path);
    struct stat st;
    // lstat judges the name itself, so a link to a folder is deleted as a link instead of being
    // refused as a folder.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        tLastError = Error::kAccessDenied;
        return false;
    }
    return ::unlink(p.c_str()) == 0 ? true : failPath(errno, p);
}

bool CreateDirectory(const char16_t* path) {
    const std::string p = nativePath(path);
    if (::mkdir(p.c_str(), 0777) == 0) {
        return true;
    }
    // Handled before failPath, which would turn EEXIST into kFileExists.
    if (errno == EEXIST) {
        tLastError = Error::kAlreadyExists;
        return false;
    }
    return failPath(errno, p);
}

bool RemoveDirectory(const char16_t* path) {
    const std::string p = nativePath(path);
    struct stat st;
    // A link to a folder is refused as well, since lstat does not look through it.
    if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        tLastError = Error::kDirectory;
        return false;
    }
    return ::rmdir(p.c_str()) == 0 ? true : failPath(errno, p);
}

namespace {

// Deeper trees are not ours to remove: each level holds a descriptor.
constexpr int kMaxRemovalDepth = 256;

// Empties the open folder `dfd` (taking it over). Sub-folders are opened relative to their parent
// and without following a link, so what is removed is always inside the folder the walk began at.
bool emptyFolder(int dfd, int depth, int& firstError) {
    // On success the stream owns the descriptor and closedir releases both; on failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(dfd);
    if (dir == nullptr) {
        // The earliest error is kept throughout, because later ones are often mere consequences of
        // it.
        firstError = firstError != 0 ? firstError : errno;
        ::close(dfd);
        return false;
    }
    bool ok = true;
    // An entry that cannot be removed stays; the walk goes on with the next one.
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                firstError = firstError != 0 ? firstError : errno;
                ok = false;
            }
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        // The open itself decides whether the entry is a folder. A separate type check could be
        // outdated by the time the folder is opened.
        int child =
            ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (child >= 0) {
            // The starting folder has depth 0. A folder at depth 256 still loses its files, but
            // its sub-folders stay and ELOOP is recorded.
            if (depth >= kMaxRemovalDepth) {
                ::close(child);
                firstError = firstError != 0 ? firstError : ELOOP;
                ok = false;
                continue;
            }
            if (!emptyFolder(child, depth + 1, firstError)) {
                ok = false;
            }
            // Tried even after a failure inside. It then usually fails with ENOTEMPTY, while
            // firstError keeps the real cause.
            if (::unlinkat(::dirfd(dir), name, AT_REMOVEDIR) != 0) {
                firstError = firstError != 0 ? firstError : errno;
                ok = false;
            }
            continue;
        }
        // These two codes mean that the entry is no folder or is a link, and its name can be
        // unlinked. After another failure, such as EACCES, the entry is left alone.
        if (errno != ENOTDIR && errno != ELOOP) {
            firstError = firstError != 0 ? firstError : errno;
            ok = false;
            continue;
        }
        // A file, a link (also one just put in place of a folder) or anything else: the name goes.
        if (::unlinkat(::dirfd(dir), name, 0) != 0) {
            firstError = firstError != 0 ? firstError : errno;
            ok = false;
        }
    }
    ::closedir(dir);
    return ok;
}

} // namespace

bool RemoveDirectoryTree(const char16_t* path) {
    const std::string p = nativePath(path);
    const int dfd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (dfd < 0) {
        // The starting path itself must be a real folder; a file or a link there is refused with
        // nothing removed.
        if (errno == ENOTDIR || errno == ELOOP) {
            tLastError = Error::kDirectory;
            return false;
        }
        return failPath(errno, p);
    }
    int firstError = 0;
    const bool emptied = emptyFolder(dfd, 0, firstError);
    if (::rmdir(p.c_str()) != 0) {
        // If a file inside could not be removed for lack of permission, rmdir only sees a folder
        // that is not empty. Preferring firstError reports kAccessDenied instead of kDirNotEmpty.
        return failPath(firstError != 0 ? firstError : errno, p);
    }
    // The folder can be gone although the walk met an error, for instance when another process
    // removed the rest. That still counts as failure.
    if (!emptied) {
        return failPath(firstError, p);
    }
    return true;
}

bool MoveFile(const char16_t* source, const char16_t* destination, bool replaceExisting) {
    const std::string from = nativePath(source);
    const std::string to = nativePath(destination);
    if (!replaceExisting) {
        // No replacement: renameat2 refuses an existing destination atomically.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        // These codes mean another volume, a file system without this flag or a kernel without the
        // call, so the move goes on below. Other codes are final.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS) {
            return failPath(errno, from);
        }
        struct stat st;
        // lstat also finds a dangling link, which counts as an existing destination.
        if (::lstat(to.c_str(), &st) == 0) {
            tLastError = Error::kAlreadyExists;
            return false;
        }
    }
    if (::rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    if (errno != EXDEV) {
        return failPath(errno, from);
    }
    // Another volume: copy, then remove the source.
    struct stat st;
    // Only single files are carried across volumes; a folder would need a copy of its whole tree.
    if (::stat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        tLastError = Error::kNotSameDevice;
        return false;
    }
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return fail(errno);
    }
    // Copied under a fresh name beside the destination, then renamed over it in one step.
    std::string temp = to + ".XXXXXX";
    // mkostemp writes the chosen name over the X characters in temp, which the later rename and
    // unlink rely on. Its place beside the destination matters because rename cannot cross
    // volumes.
    const int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out >= 0) {
        ::fchmod(out, st.st_mode & 0777);
    }
    if (out < 0) {
        // Saved first, since close may change errno.
        const int e = errno;
        ::close(in);
        return fail(e);
    }
    char buf[65536];
    bool ok = true;
    int e = 0;
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            e = errno;
            break;
        }
        uint32_t written = 0;
        // WriteFile has already set the last error. Leaving e at 0 keeps that value from being
        // overwritten at the end.
        if (!WriteFile(out, buf, static_cast<uint32_t>(n), &written)) {
            ok = false;
            break;
        }
    }
    // The data must reach the disk before the copy takes the destination's name and the source is
    // removed; otherwise a crash could lose both.
    if (ok && ::fsync(out) != 0) {
        ok = false;
        e = errno;
    }
    ::close(in);
    // Some file systems report a failed write only at close. An earlier error keeps precedence.
    if (::close(out) != 0 && ok) {
        ok = false;
        e = errno;
    }
    // The rename runs only after a complete copy. On failure the temporary file is removed, and
    // both the source and the old destination remain.
    if (!ok || ::rename(temp.c_str(), to.c_str()) != 0) {
        if (ok) {
            e = errno;
        }
        ::unlink(temp.c_str());
        if (e != 0) {
            tLastError = mapErrno(e);
        }
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

bool SetCurrentDirectory(const char16_t* path) {
    const std::string p = nativePath(path);
    // The current folder belongs to the whole process, so relative paths change their meaning in
    // every thread.
    return ::chdir(p.c_str()) == 0 ? true : failPath(errno, p);
}

Handle FindFirstFile(const char16_t* searchSpec, FindEntry* entry) {
    const std::string spec = nativePath(searchSpec);
    const size_t slash = spec.rfind('/');
    auto state = std::make_unique<FindState>();
    // "docs\*.txt" splits into the folder "docs/" and the pattern "*.txt"; a bare "*.txt" searches
    // "./".
    state->folder = slash == std::string::npos ? std::string("./") : spec.substr(0, slash + 1);
    const std::string pattern = slash == std::string::npos ? spec : spec.substr(slash + 1);
    state->pattern = detail::ToUtf16(pattern.c_str());
    // On Windows "*.*" matches names without a dot too, while wildcardMatch would insist on the
    // dot.
    if (state->pattern == u"*.*") {
        state->pattern.assign(1, u'*');
    }
    // A specification ending in a separator names a folder but no entry in it.
    if (pattern.empty()) {
        tLastError = Error::kFileNotFound;
        return kInvalidHandle;
    }
    // A plain name is looked up directly instead of scanning the folder, so its case must match as
    // the file system demands, unlike with wildcards.
    if (pattern.find_first_of("*?") == std::string::npos) {
        state->single = true;
        if (pattern == "." || pattern == ".." ||
            !fillEntry(state->folder + pattern, pattern.c_str(), entry)) {
            const int e = errno;
            failPath(e == 0 ? ENOENT : e, spec);
            return kInvalidHandle;
        }
        // The handle owns the state from here on.
        return reinterpret_cast<Handle>(state.release());
    }
    state->dir = ::opendir(state->folder.c_str());
    if (state->dir == nullptr) {
        const int e = errno;
        tLastError = e == ENOENT ? Error::kPathNotFound : mapErrno(e);
        return kInvalidHandle;
    }
    // A search that finds nothing fails with kFileNotFound in place of the kNoMoreFiles left by
    // nextMatch. The unique_ptr closes the folder on this return.
    if (!nextMatch(state.get(), entry)) {
        tLastError = Error::kFileNotFound;
        return kInvalidHandle;
    }
    return reinterpret_cast<Handle>(state.release());
}

bool FindNextFile(Handle search, FindEntry* entry) {
    // Only these two values can be recognized as invalid. Anything else is used as a pointer, so
    // it must come from FindFirstFile and not yet have been closed.
    if (search == kInvalidHandle || search == 0) {
        tLastError = Error::kInvalidHandle;
        return false;
    }
    return nextMatch(reinterpret_cast<FindState*>(search), entry);
}

bool FindClose(Handle search) {
    if (search == kInvalidHandle || search == 0) {
        tLastError = Error::kInvalidHandle;
        return false;
    }
    // Takes back the ownership the handle carried.
    std::unique_ptr<FindState> state(reinterpret_cast<FindState*>(search));
    return true;
}

size_t GetTempPath(char16_t* buffer, size_t capacity) {
    std::string tmp;
    // An empty variable counts as unset. The folder is neither checked nor created.
    if (!Vey::StdC::GetEnvironmentVariable("TMPDIR", tmp) || tmp.empty()) {
        tmp = "/tmp";
    }
    return putFolder(tmp, buffer, capacity);
}

size_t GetFolderPath(Folder folder, bool create, char16_t* buffer, size_t capacity) {
    std::string path;
    const std::string home = homeFolder();
    // Without a home folder the result stays empty, so the check after the switch rejects it
    // instead of accepting "/Desktop" in the root.
    auto underHome = [&](const char* name) { return home.empty() ? std::string() : home + "/" + name; };
    switch (folder) {
    case Folder::RecycleBin:
        path = xdgFolder("XDG_DATA_HOME", ".local/share") + "/Trash";
        break;
    case Folder::Fonts:
        path = xdgFolder("XDG_DATA_HOME", ".local/share") + "/fonts";
        break;
    case Folder::Desktop:
        path = underHome("Desktop");
        break;
    case Folder::AppData:
        path = xdgFolder("XDG_DATA_HOME", ".local/share");
        break;
    case Folder::CommonAppData:
        path = "/var/lib";
        break;
    case Folder::Documents:
        path = underHome("Documents");
        break;
    case Folder::Music:
        path = underHome("Music");
        break;
    case Folder::Programs:
        path = xdgFolder("XDG_DATA_HOME", ".local/share") + "/applications";
        break;
    case Folder::CommonPrograms:
        path = "/usr/share/applications";
        break;
    case Folder::Pictures:
        path = underHome("Pictures");
        break;
    case Folder::Videos:
        path = underHome("Videos");
        break;
    default:
        // No such folder here (the Windows folder, the all-users desktop and media folders).
        tLastError = Error::kFileNotFound;
        return 0;
    }
    // Also turns away a relative home folder, whose meaning would shift with the current
    // directory.
    if (path.empty() || path[0] != '/') {
        tLastError = Error::kPathNotFound;
        return 0;
    }
    // Creation comes before the size check, so the folder may exist afterwards even when the
    // buffer was too small.
    if (create && !makeFolders(path)) {
        return 0;
    }
    return putFolder(path, buffer, capacity);
}

} // namespace Vey::IO::FileSystem
