#pragma once

// Files, directories, listings, temporary names and special folders. Paths are UTF-8 unless the
// argument is UTF-16; both separators are accepted. Failures are results; none throws.

#include "base/io/FileSystem.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vey::IO {

inline constexpr size_t kMaxPathUnits = 260; // fixed path buffers, terminator included

namespace File {
[[nodiscard]] bool Exists(const char* path);
[[nodiscard]] bool Exists(const char16_t* path);
// Size in bytes, or -1 (all bits set) when nothing matches.
[[nodiscard]] uint64_t GetSize(const char* path);
[[nodiscard]] uint64_t GetSize(const char16_t* path);

inline constexpr int kTimeTypeCreation = 1;
inline constexpr int kTimeTypeLastWrite = 2;
inline constexpr int kTimeTypeLastAccess = 4;
// Unix seconds; 0 when nothing matches or for another value of which.
[[nodiscard]] int64_t GetTime(const char* path, int which);
[[nodiscard]] int64_t GetTime(const char16_t* path, int which);

[[nodiscard]] bool Rename(const char* source, const char* destination, bool overwrite);
[[nodiscard]] bool Rename(const char16_t* source, const char16_t* destination, bool overwrite);
[[nodiscard]] bool Remove(const char* path);
[[nodiscard]] bool Remove(const char16_t* path);
} // namespace File

[[nodiscard]] bool SetCurrentWorkingDirectory(const char* path);
[[nodiscard]] bool SetCurrentWorkingDirectory(const char16_t* path);

namespace Directory {
[[nodiscard]] bool Exists(const char* path);
[[nodiscard]] bool Exists(const char16_t* path);
// Creates every missing directory of the path; on failure removes what this call created.
[[nodiscard]] bool Create(const char* path);
[[nodiscard]] bool Create(const char16_t* path);
[[nodiscard]] bool EnsureExists(const char* path);
[[nodiscard]] bool EnsureExists(const char16_t* path);
[[nodiscard]] bool Remove(const char* path, bool recursive);
[[nodiscard]] bool Remove(const char16_t* path, bool recursive);
} // namespace Directory

// Listing state; a directory's name ends with a separator.
struct EntryFindData {
    char16_t mName[kMaxPathUnits] = {};
    bool mIsDirectory = false;
    bool mIsAllocated = false;
    int64_t mCreationTime = 0;
    int64_t mLastWriteTime = 0;
    uint64_t mSize = 0;
    char16_t mDirectory[kMaxPathUnits] = {};
    char16_t mPattern[kMaxPathUnits] = {};
    FileSystem::Handle mSearchHandle = FileSystem::kInvalidHandle;
};

// Starts a listing of directory joined with pattern ("*" when none). With a null record one is
// allocated from the library allocator. Returns the record filled from the first match, or null.
[[nodiscard]] EntryFindData* EntryFindFirst(const char16_t* directory, const char16_t* pattern,
                                            EntryFindData* data);
// UTF-8 form; a folder or pattern needing 260 or more UTF-16 units yields null.
[[nodiscard]] EntryFindData* EntryFindFirst(const char* directory, const char* pattern, EntryFindData* data);
[[nodiscard]] bool EntryFindNext(EntryFindData* data);
// Ends a listing and frees a record that the listing allocated; null does nothing.
void EntryFindClose(EntryFindData* data);

inline constexpr int32_t kEntryTypeDirectory = 1;
inline constexpr int32_t kEntryTypeFile = 2;

struct DirectoryEntry {
    int32_t mType = 0;
    std::u16string mName;
    int64_t mCreationTime = 0;
    int64_t mLastWriteTime = 0;
    uint64_t mSize = 0;
};
using EntryList = std::vector<DirectoryEntry>;

inline constexpr int kReadDirectoryDirectories = 1;
inline constexpr int kReadDirectoryFiles = 2;
inline constexpr int kReadDirectoryCurrentDir = 4;
inline constexpr int kReadDirectoryParentDir = 8;

// Appends up to maxCount entries; returns how many were appended.
size_t ReadDirectory(const char16_t* directory, EntryList& entries, const char16_t* pattern = nullptr,
                     int flags = kReadDirectoryDirectories | kReadDirectoryFiles,
                     size_t maxCount = static_cast<size_t>(-1));
size_t ReadDirectory(const char* directory, EntryList& entries, const char* pattern = nullptr,
                     int flags = kReadDirectoryDirectories | kReadDirectoryFiles,
                     size_t maxCount = static_cast<size_t>(-1));

// The system temporary folder ending with a separator; its length, or -1.
int GetTempDirectory(char16_t* path, size_t capacity);
int GetTempDirectory(char* path, size_t capacity);

// Creates a new empty file with a unique name (directory or the temporary folder, prefix or
// "temp", a decimal number, extension or ".tmp") and writes its path to the output.
bool MakeTempPathName(char* path, const char* directory = nullptr, const char* prefix = nullptr,
                      const char* extension = nullptr, size_t capacity = kMaxPathUnits);
bool MakeTempPathName(char16_t* path, const char16_t* directory = nullptr, const char16_t* prefix = nullptr,
                      const char16_t* extension = nullptr, size_t capacity = kMaxPathUnits);

// Special folder ids.
enum SpecialDirectory {
    kSpecialDirectoryNone = 0,
    kSpecialDirectoryTemp = 1,
    kSpecialDirectoryOperatingSystem = 2,
    kSpecialDirectoryOperatingSystemTrash = 3,
    kSpecialDirectoryOperatingSystemFonts = 4,
    kSpecialDirectoryCurrentApplication = 5,
    kSpecialDirectoryUserDesktop = 6,
    kSpecialDirectoryCommonDesktop = 7,
    kSpecialDirectoryUserApplicationData = 8,
    kSpecialDirectoryCommonApplicationData = 9,
    kSpecialDirectoryUserDocuments = 10,
    kSpecialDirectoryCommonDocuments = 11,
    kSpecialDirectoryUserMusic = 12,
    kSpecialDirectoryCommonMusic = 13,
    kSpecialDirectoryUserProgramsShortcut = 14,
    kSpecialDirectoryCommonProgramsShortcut = 15,
    kSpecialDirectoryUserPictures = 16,
    kSpecialDirectoryUserMovies = 17,
    kSpecialDirectoryTemp2 = 18,
    kSpecialDirectoryUserDocuments2 = 19,
};

// The folder for an id, ending with a separator; its length, or -1. ensure: the folder must
// exist afterwards (user folders are created when missing).
int GetSpecialDirectory(int id, char16_t* path, bool ensure, size_t capacity = kMaxPathUnits);
int GetSpecialDirectory(int id, char* path, bool ensure, size_t capacity = kMaxPathUnits);

} // namespace Vey::IO
