#pragma once

// The operating-system seam of the I/O library: file handles, attributes, listings and folders.
// Paths are UTF-16 and may use either separator; failures set a per-thread last error holding a
// Windows error value (see WinError.h).

#include <cstddef>
#include <cstdint>

namespace Vey::IO::FileSystem {

using Handle = intptr_t;
inline constexpr Handle kInvalidHandle = -1;

// Values of CreateFile's arguments.
inline constexpr uint32_t kAccessRead = 1;
inline constexpr uint32_t kAccessWrite = 2;
inline constexpr uint32_t kCreateNew = 1;
inline constexpr uint32_t kCreateAlways = 2;
inline constexpr uint32_t kOpenExisting = 3;
inline constexpr uint32_t kOpenAlways = 4;
inline constexpr uint32_t kTruncateExisting = 5;
inline constexpr uint32_t kShareRead = 1;
inline constexpr uint32_t kShareWrite = 2;
inline constexpr uint32_t kShareDelete = 4;
inline constexpr uint32_t kHintSequential = 1;
inline constexpr uint32_t kHintRandom = 2;
inline constexpr uint32_t kMoveBegin = 0;
inline constexpr uint32_t kMoveCurrent = 1;
inline constexpr uint32_t kMoveEnd = 2;

uint32_t GetLastError();
void SetLastError(uint32_t error);

Handle CreateFile(const char16_t* path, uint32_t access, uint32_t creation, uint32_t share, uint32_t hints);
bool CloseHandle(Handle handle);
bool GetFileSize(Handle handle, uint64_t* size);
bool SetFilePointer(Handle handle, int64_t distance, uint32_t method, uint64_t* newPosition);
bool ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t* bytesRead);
bool WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t* bytesWritten);
bool FlushFileBuffers(Handle handle);
bool SetEndOfFile(Handle handle);

// Times in Unix seconds.
struct FileInfo {
    bool isDirectory = false;
    int64_t creationTime = 0;
    int64_t lastWriteTime = 0;
    int64_t lastAccessTime = 0;
    uint64_t size = 0;
};

bool GetFileAttributes(const char16_t* path, FileInfo* info);
bool DeleteFile(const char16_t* path);
bool CreateDirectory(const char16_t* path);
bool RemoveDirectory(const char16_t* path);
// Removes the folder and everything in it. Links are removed, never followed, also when a folder
// inside is swapped for one while the tree is walked; names are taken as the system's bytes.
bool RemoveDirectoryTree(const char16_t* path);
bool MoveFile(const char16_t* source, const char16_t* destination, bool replaceExisting);
bool SetCurrentDirectory(const char16_t* path);

// Listing by a full search specification (folder plus a name pattern with '*' and '?').
// Like the Windows listing, "." and ".." are returned when the pattern matches them.
inline constexpr size_t kFindNameUnits = 260;
struct FindEntry {
    char16_t name[kFindNameUnits];
    FileInfo info;
};
Handle FindFirstFile(const char16_t* searchSpec, FindEntry* entry);
bool FindNextFile(Handle search, FindEntry* entry);
bool FindClose(Handle search);

// Folders; each result ends with a separator. Return the length, or 0 when it does not fit or
// cannot be determined.
size_t GetTempPath(char16_t* buffer, size_t capacity);

enum class Folder {
    Windows,
    RecycleBin,
    Fonts,
    Desktop,
    CommonDesktop,
    AppData,
    CommonAppData,
    Documents,
    CommonDocuments,
    Music,
    CommonMusic,
    Programs,
    CommonPrograms,
    Pictures,
    CommonPictures,
    Videos,
    CommonVideos,
};
// create: make the folder when it is missing.
size_t GetFolderPath(Folder folder, bool create, char16_t* buffer, size_t capacity);

} // namespace Vey::IO::FileSystem
