#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyx::foundation {

// Files that come from outside the program (settings, cookies, logs) are opened without following a
// symbolic link and without blocking on a FIFO, and only a regular file is used.

enum class ReadFileResult : int32_t {
    Read = 0,
    Missing = 1,
    NotRegular = 2, // a link, FIFO, device or folder
    TooLarge = 3,
    Failed = 4,
};

// Settings and cookie files are small; anything larger was not written by us.
inline constexpr size_t kMaxSettingsFileBytes = 4 * 1024 * 1024;

// The whole file into `out` (emptied first).
[[nodiscard]] ReadFileResult readRegularFile(const std::string& path, size_t maxBytes, std::string& out);
// The same for a file of the system (such as "/etc/machine-id"), which may be reached through a link.
[[nodiscard]] ReadFileResult readRegularFileFollowingLinks(const std::string& path, size_t maxBytes,
                                                           std::string& out);

// A descriptor (close-on-exec, blocking) of the regular file at `path`, opened for appending and
// created with `mode` when missing; -1 with errno set otherwise (ELOOP for a link, EINVAL for a file
// of another type).
[[nodiscard]] int openRegularFileForAppend(const std::string& path, uint32_t mode);

enum class SaveFileResult : int32_t {
    Saved = 0,
    UnsafeFolder = 1, // the folder is not ours
    OpenFailed = 2,
    WriteFailed = 3,
    RenameFailed = 4,
};

enum class FileAccess : int32_t {
    OwnerOnly = 0,     // 0600: settings and cookies that may hold secrets
    EveryoneReads = 1, // 0644: machine-wide settings that every user's programs read
};

// Replaces the file at `path` with `contents`, with exactly the access given from the first byte
// (whatever the umask): a temporary "<name>.tmp<pid>" is created exclusively beside it, written,
// synced and renamed over the file. The folder must belong to us; its mode is left as it is.
[[nodiscard]] SaveFileResult saveFile(const std::string& path, std::string_view contents, FileAccess access);
[[nodiscard]] SaveFileResult saveOwnerOnlyFile(const std::string& path, std::string_view contents);

// Tests watch a save step by step ("created", "written", "renamed"), with the path of the file the
// step produced. Null stops watching.
using SaveStepObserver = void (*)(const char* step, const std::string& path);
void setSaveStepObserver(SaveStepObserver observer);

// Removes the temporaries of `path` left by a saver that is no longer running; their count.
size_t removeStaleTemporaries(const std::string& path);

const char* toString(ReadFileResult result);
const char* toString(SaveFileResult result);

} // namespace vyx::foundation
