/*
 * Wraps the FileSystem layer in calls for files, directories, listings, temporary names and
 * special folders. The work is done on UTF-16 paths; the UTF-8 overloads convert their arguments
 * into fixed buffers, refuse what does not fit and convert any resulting path back. A listing runs
 * from EntryFindFirst through EntryFindNext to EntryFindClose, with the search handle kept in the
 * EntryFindData record; ReadDirectory drives that sequence itself. Failures come back as false,
 * null, 0, -1 or an all-ones size, depending on the call. The one state shared between calls here
 * is the number sequence behind temporary names.
 */
#include "base/io/File.h"

#include "base/io/IoAllocator.h"
#include "base/io/IoText.h"
#include "base/io/Path.h"
#include "base/io/WinError.h"
#include "base/stdc/StdCString.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <new>

namespace Vey::IO {

namespace {

using Path::IsSeparator;
using Path::PathString16;

// UTF-8 argument converted into a fixed UTF-16 buffer; too long converts to "does not fit".
struct Wide {
    // Use the text only after checking `fits`; the callers here test it before they pass the text
    // on.
    char16_t text[kMaxPathUnits];
    bool fits;
    explicit Wide(const char* path) {
        // A result equal to the capacity already counts as too long, because the terminator needs
        // a unit as well.
        fits = detail::Utf8ToUtf16(path, detail::kTerminated, text, kMaxPathUnits) < kMaxPathUnits;
    }
};

// Null and "" mean the same to the callers. The UTF-8 listing overloads depend on this, as they
// turn a null argument into "" before passing it on.
bool isEmpty(const char16_t* path) {
    return path == nullptr || path[0] == 0;
}

size_t copy16(char16_t* dst, size_t capacity, const char16_t* src, size_t n) {
    // When the text and its terminator do not fit, the destination is left as it was. The 0
    // returned then is also the result of copying an empty text, so callers check the length
    // beforehand instead of reading the result.
    if (n + 1 > capacity) {
        return 0;
    }
    std::memcpy(dst, src, n * sizeof(char16_t));
    dst[n] = 0;
    return n;
}

bool fillRecord(EntryFindData* data, const FileSystem::FindEntry& entry) {
    const size_t n = detail::Length(entry.name);
    const bool dir = entry.info.isDirectory;
    // A directory needs two units beyond its name, for the separator and the terminator; a file
    // needs one. The test comes before the first write, so a refused entry leaves the record as it
    // was and the search can go on to the next one.
    if (n + (dir ? 2 : 1) > kMaxPathUnits) {
        return false;
    }
    std::memcpy(data->mName, entry.name, n * sizeof(char16_t));
    size_t end = n;
    if (dir) {
        data->mName[end++] = char16_t(Path::kSeparator);
    }
    data->mName[end] = 0;
    data->mIsDirectory = dir;
    data->mCreationTime = entry.info.creationTime;
    data->mLastWriteTime = entry.info.lastWriteTime;
    data->mSize = entry.info.size;
    return true;
}

bool isDotEntry(const char16_t* name) {
    // Directory names carry the separator that fillRecord appended, so the match is on "./" and
    // "../". The tests run left to right and stop at the first mismatch, so a short name is not
    // read past its terminator.
    return (name[0] == u'.' && IsSeparator(name[1]) && name[2] == 0) ||
           (name[0] == u'.' && name[1] == u'.' && IsSeparator(name[2]) && name[3] == 0);
}

std::atomic<uint32_t> gTempRandom{0};

// Linear congruential step shared by every caller; the result is bits 16 to 47 of the product.
uint32_t nextTempRandom(uint32_t seed) {
    uint32_t state = gTempRandom.load(std::memory_order_relaxed);
    uint64_t product;
    do {
        // A state of 0 means not seeded yet, so the caller's seed takes its place, or the constant
        // when that is 0 too. From a current value of 1 the product is 1103527590; its low 32 bits
        // become the new state and 16838 is returned.
        const uint32_t current = state != 0 ? state : (seed != 0 ? seed : 0x13572468u);
        product = uint64_t(current) * 1103515245ull + 12345ull;
    } while (
        !gTempRandom.compare_exchange_weak(state, static_cast<uint32_t>(product), std::memory_order_relaxed));
    return static_cast<uint32_t>(product >> 16);
}

bool createTree(const char16_t* path);

} // namespace

// ---- files ----

bool File::Exists(const char16_t* path) {
    FileSystem::FileInfo info;
    return !isEmpty(path) && FileSystem::GetFileAttributes(path, &info) && !info.isDirectory;
}

bool File::Exists(const char* path) {
    const Wide w(path);
    return w.fits && Exists(w.text);
}

uint64_t File::GetSize(const char16_t* path) {
    FileSystem::FindEntry entry;
    if (isEmpty(path)) {
        // All ones stands for failure, since 0 is the valid size of an empty file.
        return ~uint64_t(0);
    }
    const FileSystem::Handle h = FileSystem::FindFirstFile(path, &entry);
    if (h == FileSystem::kInvalidHandle) {
        return ~uint64_t(0);
    }
    // The entry is a local record already filled in, so the search can be closed before the size
    // is read and no path leaves the handle open.
    FileSystem::FindClose(h);
    return entry.info.size;
}

uint64_t File::GetSize(const char* path) {
    const Wide w(path);
    return w.fits ? GetSize(w.text) : ~uint64_t(0);
}

int64_t File::GetTime(const char16_t* path, int which) {
    FileSystem::FindEntry entry;
    if (isEmpty(path)) {
        return 0;
    }
    const FileSystem::Handle h = FileSystem::FindFirstFile(path, &entry);
    if (h == FileSystem::kInvalidHandle) {
        return 0;
    }
    FileSystem::FindClose(h);
    // An unknown `which` gives 0, the same value as a path that was not found, so a caller cannot
    // tell the two apart.
    switch (which) {
    case kTimeTypeCreation:
        return entry.info.creationTime;
    case kTimeTypeLastWrite:
        return entry.info.lastWriteTime;
    case kTimeTypeLastAccess:
        return entry.info.lastAccessTime;
    default:
        return 0;
    }
}

int64_t File::GetTime(const char* path, int which) {
    const Wide w(path);
    return w.fits ? GetTime(w.text, which) : 0;
}

bool File::Rename(const char16_t* source, const char16_t* destination, bool overwrite) {
    if (isEmpty(source) || isEmpty(destination)) {
        return false;
    }
    // Exists is false for a directory, so this early exit catches files only; a directory at the
    // destination is left to the move itself.
    if (!overwrite && Exists(destination)) {
        return false;
    }
    // Without overwrite the system refuses an existing destination too, so no race replaces it.
    return FileSystem::MoveFile(source, destination, overwrite);
}

bool File::Rename(const char* source, const char* destination, bool overwrite) {
    const Wide s(source);
    const Wide d(destination);
    return s.fits && d.fits && Rename(s.text, d.text, overwrite);
}

bool File::Remove(const char16_t* path) {
    return !isEmpty(path) && FileSystem::DeleteFile(path);
}

bool File::Remove(const char* path) {
    const Wide w(path);
    return w.fits && Remove(w.text);
}

bool SetCurrentWorkingDirectory(const char16_t* path) {
    return !isEmpty(path) && FileSystem::SetCurrentDirectory(path);
}

bool SetCurrentWorkingDirectory(const char* path) {
    const Wide w(path);
    return w.fits && SetCurrentWorkingDirectory(w.text);
}

// ---- directories ----

bool Directory::Exists(const char16_t* path) {
    FileSystem::FileInfo info;
    return !isEmpty(path) && FileSystem::GetFileAttributes(path, &info) && info.isDirectory;
}

bool Directory::Exists(const char* path) {
    const Wide w(path);
    return w.fits && Exists(w.text);
}

bool Directory::Create(const char16_t* path) {
    return createTree(path);
}

bool Directory::Create(const char* path) {
    const Wide w(path);
    return w.fits && Create(w.text);
}

bool Directory::EnsureExists(const char16_t* path) {
    if (isEmpty(path)) {
        return false;
    }
    // Testing first means an existing directory is accepted whatever its length, while createTree
    // refuses a path once a part of it passes 254 units.
    return Exists(path) || Create(path);
}

bool Directory::EnsureExists(const char* path) {
    const Wide w(path);
    return w.fits && EnsureExists(w.text);
}

bool Directory::Remove(const char16_t* path, bool recursive) {
    if (isEmpty(path)) {
        return false;
    }
    if (!recursive) {
        return FileSystem::RemoveDirectory(path);
    }
    return FileSystem::RemoveDirectoryTree(path);
}

bool Directory::Remove(const char* path, bool recursive) {
    const Wide w(path);
    return w.fits && Remove(w.text, recursive);
}

namespace {

bool createTree(const char16_t* path) {
    if (isEmpty(path)) {
        return false;
    }
    PathString16 full(path);
    // A size that differs from the input's means the path was not taken over whole, and going on
    // would create directories under a cut-off name. The trailing separator gives the last
    // component the same ending as the others.
    if (full.size() != detail::Length(path) || !Path::EnsureTrailingSeparator(full)) {
        return false;
    }
    const char16_t* begin = full.c_str();
    const char16_t* end = begin + full.size();
    char16_t firstCreated[kMaxPathUnits] = {};
    bool created = false;
    bool ok = true;
    const char16_t* p = Path::StepForward(begin, end);
    while (p != end) {
        p = Path::StepForward(p, end);
        size_t n = static_cast<size_t>(p - begin);
        // Here n still counts the separator at the end of the prefix. Going over the limit counts
        // as a failure, so directories made earlier in the walk are removed again below.
        if (n > 254) {
            ok = false;
            break;
        }
        char16_t prefix[kMaxPathUnits];
        copy16(prefix, kMaxPathUnits, begin, n);
        // The separator is cut from the copy only; p stays behind it in the full path, ready for
        // the next step.
        if (n > 0 && IsSeparator(prefix[n - 1])) {
            prefix[--n] = 0;
        }
        if (Directory::Exists(prefix)) {
            continue;
        }
        if (FileSystem::CreateDirectory(prefix)) {
            // Only the topmost new directory is remembered, because removing it takes the later
            // ones along. If a/b exists, a/b/c was just made and a/b/c/d fails, the cleanup
            // removes a/b/c and leaves a/b alone.
            if (!created) {
                copy16(firstCreated, kMaxPathUnits, prefix, n);
                created = true;
            }
            continue;
        }
        // Someone else may have made it meanwhile; a file of that name is still a failure.
        if (FileSystem::GetLastError() == Error::kAlreadyExists && Directory::Exists(prefix)) {
            continue;
        }
        ok = false;
        break;
    }
    if (ok && p == Path::StepForward(begin, end)) {
        // A single component (a relative name, or a root): the walk visited nothing, so the
        // path itself is the one directory to make.
        char16_t only[kMaxPathUnits];
        // Drops the trailing separator. A path that was nothing but a separator leaves n at 0 and
        // succeeds with nothing to create, while more than 254 units fails.
        size_t n = full.size() - 1;
        if (n == 0 || n > 254) {
            return n == 0;
        }
        copy16(only, kMaxPathUnits, begin, n);
        // As in the walk, a directory that somebody else made between the test and the creation
        // counts as success.
        if (!Directory::Exists(only) && !FileSystem::CreateDirectory(only)) {
            return FileSystem::GetLastError() == Error::kAlreadyExists && Directory::Exists(only);
        }
        return true;
    }
    if (!ok && created) {
        (void)Directory::Remove(firstCreated, true); // best effort: the caller already sees the failure
    }
    return ok;
}

} // namespace

// ---- listings ----

EntryFindData* EntryFindFirst(const char16_t* directory, const char16_t* pattern, EntryFindData* data) {
    if (isEmpty(directory) && isEmpty(pattern)) {
        return nullptr;
    }
    const size_t dirLength = detail::Length(directory);
    const size_t patternLength = detail::Length(pattern);
    // Both texts are copied into the record at the end, where the result of copy16 is not looked
    // at, so their lengths have to be settled here.
    if (dirLength >= kMaxPathUnits || patternLength >= kMaxPathUnits) {
        return nullptr;
    }
    PathString16 spec(directory != nullptr ? directory : u"");
    // An empty pattern searches for everything, but the record keeps the pattern as the caller
    // gave it.
    if (!Path::Join(spec, isEmpty(pattern) ? u"*" : pattern)) {
        return nullptr;
    }
    bool allocated = false;
    // Without a record from the caller, one is taken from the VeyIO allocator and marked, so that
    // EntryFindClose gives it back. The same allocator must therefore still be set when the
    // listing is closed.
    if (data == nullptr) {
        Vey::Allocator::ICoreAllocator* allocator = VeyIO::GetAllocator();
        void* block = allocator != nullptr
                          ? allocator->Alloc(sizeof(EntryFindData), "VeyIO/VeyFileDirectory/EntryFindData", 0)
                          : nullptr;
        if (block == nullptr) {
            return nullptr;
        }
        data = new (block) EntryFindData();
        allocated = true;
    }
    FileSystem::FindEntry entry;
    FileSystem::Handle h = FileSystem::FindFirstFile(spec.c_str(), &entry);
    // Entries whose names do not fit the record are passed over. The loop ends with the first one
    // that fits, or with the search closed and the handle invalid.
    while (h != FileSystem::kInvalidHandle && !fillRecord(data, entry)) {
        if (!FileSystem::FindNextFile(h, &entry)) {
            FileSystem::FindClose(h);
            h = FileSystem::kInvalidHandle;
        }
    }
    // The search is already closed or was never opened, so only memory is left to release. A
    // record that came from the caller is not freed.
    if (h == FileSystem::kInvalidHandle) {
        if (allocated) {
            data->~EntryFindData();
            VeyIO::GetAllocator()->Free(data, sizeof(EntryFindData));
        }
        return nullptr;
    }
    data->mIsAllocated = allocated;
    copy16(data->mDirectory, kMaxPathUnits, directory != nullptr ? directory : u"", dirLength);
    copy16(data->mPattern, kMaxPathUnits, pattern != nullptr ? pattern : u"", patternLength);
    data->mSearchHandle = h;
    return data;
}

EntryFindData* EntryFindFirst(const char* directory, const char* pattern, EntryFindData* data) {
    const Wide d(directory != nullptr ? directory : "");
    const Wide p(pattern != nullptr ? pattern : "");
    if (!d.fits || !p.fits) {
        return nullptr;
    }
    return EntryFindFirst(d.text, p.text, data);
}

bool EntryFindNext(EntryFindData* data) {
    // A handle of 0 counts as no search too, so a zeroed record is accepted and simply yields
    // nothing.
    if (data == nullptr || data->mSearchHandle == FileSystem::kInvalidHandle || data->mSearchHandle == 0) {
        return false;
    }
    FileSystem::FindEntry entry;
    while (FileSystem::FindNextFile(data->mSearchHandle, &entry)) {
        if (fillRecord(data, entry)) {
            return true;
        }
    }
    // The end of the listing does not close the search; the caller still has to call
    // EntryFindClose.
    return false;
}

void EntryFindClose(EntryFindData* data) {
    if (data == nullptr) {
        return;
    }
    if (data->mSearchHandle != FileSystem::kInvalidHandle && data->mSearchHandle != 0) {
        FileSystem::FindClose(data->mSearchHandle);
    }
    // Resetting the handle makes a second close harmless for a record the caller owns. A record
    // allocated by EntryFindFirst is freed just below and must not be used again.
    data->mSearchHandle = FileSystem::kInvalidHandle;
    if (data->mIsAllocated) {
        Vey::Allocator::ICoreAllocator* allocator = VeyIO::GetAllocator();
        data->~EntryFindData();
        allocator->Free(data, sizeof(EntryFindData));
    }
}

size_t ReadDirectory(const char16_t* directory, EntryList& entries, const char16_t* pattern, int flags,
                     size_t maxCount) {
    EntryFindData data;
    // If nothing matches, the result is 0 even when the flags ask for the parent or current entry,
    // because those are added only after a search that opened.
    if (EntryFindFirst(directory, pattern, &data) == nullptr) {
        return 0;
    }
    size_t count = 0;
    do {
        if (count >= maxCount) {
            break;
        }
        if (isDotEntry(data.mName)) {
            // In a do-while loop this jumps to the EntryFindNext condition, so the listing still
            // advances. The dot entries are dropped here because the flags below decide whether
            // they appear, which also keeps them from being listed twice.
            continue;
        }
        const bool wanted =
            data.mIsDirectory ? (flags & kReadDirectoryDirectories) != 0 : (flags & kReadDirectoryFiles) != 0;
        if (wanted) {
            DirectoryEntry entry;
            entry.mType = data.mIsDirectory ? kEntryTypeDirectory : kEntryTypeFile;
            entry.mName = data.mName;
            entry.mCreationTime = data.mCreationTime;
            entry.mLastWriteTime = data.mLastWriteTime;
            entry.mSize = data.mSize;
            // Entries are appended and the list is not cleared first, so the returned count covers
            // only what this call added.
            entries.push_back(std::move(entry));
            ++count;
        }
    } while (EntryFindNext(&data));
    const char16_t parent[] = {u'.', u'.', char16_t(Path::kSeparator), 0};
    const char16_t current[] = {u'.', char16_t(Path::kSeparator), 0};
    // The two special entries come after the real ones and count towards the limit: with maxCount
    // 3 and three files found, neither is added. Only their type and name are set.
    if ((flags & kReadDirectoryParentDir) != 0 && count < maxCount) {
        DirectoryEntry entry;
        entry.mType = kEntryTypeDirectory;
        entry.mName = parent;
        entries.push_back(std::move(entry));
        ++count;
    }
    if ((flags & kReadDirectoryCurrentDir) != 0 && count < maxCount) {
        DirectoryEntry entry;
        entry.mType = kEntryTypeDirectory;
        entry.mName = current;
        entries.push_back(std::move(entry));
        ++count;
    }
    EntryFindClose(&data);
    return count;
}

size_t ReadDirectory(const char* directory, EntryList& entries, const char* pattern, int flags,
                     size_t maxCount) {
    const Wide d(directory != nullptr ? directory : "");
    const Wide p(pattern != nullptr ? pattern : "");
    if (!d.fits || !p.fits) {
        return 0;
    }
    return ReadDirectory(d.text, entries, p.text, flags, maxCount);
}

// ---- temporary files and special folders ----

int GetTempDirectory(char16_t* path, size_t capacity) {
    char16_t buffer[256];
    const size_t n = FileSystem::GetTempPath(buffer, 256);
    // The length must leave room for the terminator: a 10-unit path needs a capacity of 11. The
    // returned length does not include it.
    if (n == 0 || path == nullptr || n + 1 > capacity) {
        return -1;
    }
    copy16(path, capacity, buffer, n);
    return static_cast<int>(n);
}

int GetTempDirectory(char* path, size_t capacity) {
    char16_t buffer[256];
    if (GetTempDirectory(buffer, 256) < 0 || path == nullptr) {
        return -1;
    }
    const size_t n = detail::Utf16ToUtf8(buffer, detail::kTerminated, path, capacity);
    // A result that reaches the capacity means the text did not fit, and the caller must not use
    // the contents of `path` then.
    return n < capacity ? static_cast<int>(n) : -1;
}

namespace {

// Reserves a unique name by creating it; the capacity is counted in UTF-8 bytes when utf8 is set,
// and checked before anything touches the disk.
bool makeTempName(char16_t* out, const char16_t* directory, const char16_t* prefix, const char16_t* extension,
                  size_t capacity, bool utf8) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const uint32_t timeLow = static_cast<uint32_t>(now);
    char16_t folder[kMaxPathUnits];
    if (isEmpty(directory)) {
        if (GetTempDirectory(folder, kMaxPathUnits) < 0) {
            return false;
        }
        directory = folder;
    }
    PathString16 stem(directory);
    if (!Path::Join(stem, isEmpty(prefix) ? u"temp" : prefix)) {
        return false;
    }
    const char16_t* ext = extension != nullptr ? extension : u".tmp";
    // The clock is mixed into the first number on top of its use as a seed; later attempts take
    // the sequence as it comes.
    uint32_t number = nextTempRandom(timeLow) ^ timeLow;
    for (int attempt = 0; attempt < 100000; ++attempt) {
        if (attempt > 0) {
            number = nextTempRandom(timeLow);
        }
        char digits[16];
        int nd = 0;
        uint32_t v = number;
        // Digits come out lowest first, so 305 is stored as 5, 0, 3 and appended from the back.
        // The loop body runs at least once, so the number 0 still gives the digit "0".
        do {
            digits[nd++] = char('0' + v % 10);
            v /= 10;
        } while (v != 0);
        PathString16 candidate(stem);
        for (int i = nd - 1; i >= 0; --i) {
            candidate.push_back(char16_t(digits[i]));
        }
        candidate.append(ext);
        const size_t n = candidate.size();
        // A size other than the sum of the parts means an append was cut short, and a shortened
        // name might lack its extension.
        if (n != stem.size() + nd + detail::Length(ext) || n + 1 > kMaxPathUnits) {
            return false;
        }
        // With no output buffer the conversion only measures. Checking the caller's capacity
        // before the file is created means no file is left behind under a name that could not be
        // returned.
        const size_t needed = utf8 ? detail::Utf16ToUtf8(candidate.c_str(), n, nullptr, 0) : n;
        if (needed + 1 > capacity) {
            return false;
        }
        copy16(out, kMaxPathUnits, candidate.c_str(), n);
        // Creating with kCreateNew fails if the name exists, so test and reservation are one step
        // and two callers cannot get the same name. The empty file stays on disk after the handle
        // is closed and belongs to the caller.
        const FileSystem::Handle h =
            FileSystem::CreateFile(out, FileSystem::kAccessRead | FileSystem::kAccessWrite,
                                   FileSystem::kCreateNew, FileSystem::kShareRead, 0);
        if (h != FileSystem::kInvalidHandle) {
            FileSystem::CloseHandle(h);
            return true;
        }
        // On a write-protected medium no other number would help, so the search stops. After other
        // errors the next number is tried, up to the attempt limit.
        if (FileSystem::GetLastError() == Error::kWriteProtect) {
            return false;
        }
    }
    return false;
}

} // namespace

bool MakeTempPathName(char16_t* path, const char16_t* directory, const char16_t* prefix,
                      const char16_t* extension, size_t capacity) {
    if (path == nullptr) {
        return false;
    }
    // The name is built in a full-size buffer while `capacity` still describes the caller's, so
    // `path` is written only once the file exists and its name is known to fit.
    char16_t out[kMaxPathUnits];
    if (!makeTempName(out, directory, prefix, extension, capacity, false)) {
        return false;
    }
    copy16(path, capacity, out, detail::Length(out));
    return true;
}

bool MakeTempPathName(char* path, const char* directory, const char* prefix, const char* extension,
                      size_t capacity) {
    if (path == nullptr) {
        return false;
    }
    const Wide d(directory != nullptr ? directory : "");
    const Wide p(prefix != nullptr ? prefix : "");
    // Null and "" differ for the extension: null becomes ".tmp", while "" gives a name without
    // one. For the prefix both end up as "temp".
    const Wide e(extension != nullptr ? extension : ".tmp");
    if (!d.fits || !p.fits || !e.fits) {
        return false;
    }
    char16_t out[kMaxPathUnits];
    if (!makeTempName(out, d.text, p.text, e.text, capacity, true)) {
        return false;
    }
    // This fits, because makeTempName measured the name in UTF-8 bytes against the same capacity.
    detail::Utf16ToUtf8(out, detail::kTerminated, path, capacity);
    return true;
}

int GetSpecialDirectory(int id, char16_t* path, bool ensure, size_t capacity) {
    using FileSystem::Folder;
    if (path == nullptr || capacity == 0) {
        return -1;
    }
    char16_t buffer[kMaxPathUnits] = {};
    size_t n = 0;
    if (id == kSpecialDirectoryUserDocuments2) {
        id = kSpecialDirectoryUserDocuments;
    }
    switch (id) {
    case kSpecialDirectoryTemp:
    case kSpecialDirectoryTemp2:
        n = FileSystem::GetTempPath(buffer, kMaxPathUnits);
        break;
    case kSpecialDirectoryOperatingSystem:
        n = FileSystem::GetFolderPath(Folder::Windows, false, buffer, kMaxPathUnits);
        break;
    case kSpecialDirectoryCurrentApplication: {
        char folder[256];
        const size_t len = Vey::StdC::GetCurrentProcessDirectory(folder, sizeof(folder));
        if (len > 0) {
            n = detail::Utf8ToUtf16(folder, len, buffer, kMaxPathUnits);
            // A path too long for the buffer is treated as not found, and the n == 0 test after
            // the switch turns it into -1.
            if (n >= kMaxPathUnits) {
                n = 0;
            }
        }
        break;
    }
    default: {
        struct Choice {
            Folder first;
            bool hasFallback;
            Folder fallback;
        };
        static const Choice kTable[] = {
            {Folder::RecycleBin, false, Folder::RecycleBin},    // 3
            {Folder::Fonts, false, Folder::Fonts},              // 4
            {Folder::Windows, false, Folder::Windows},          // 5 (handled above)
            {Folder::Desktop, true, Folder::CommonDesktop},     // 6
            {Folder::CommonDesktop, true, Folder::Desktop},     // 7
            {Folder::AppData, true, Folder::CommonAppData},     // 8
            {Folder::CommonAppData, true, Folder::AppData},     // 9
            {Folder::Documents, true, Folder::CommonDocuments}, // 10
            {Folder::CommonDocuments, true, Folder::Documents}, // 11
            {Folder::Music, true, Folder::CommonMusic},         // 12
            {Folder::CommonMusic, true, Folder::Music},         // 13
            {Folder::Programs, true, Folder::CommonPrograms},   // 14
            {Folder::CommonPrograms, true, Folder::Programs},   // 15
            {Folder::Pictures, true, Folder::CommonPictures},   // 16
            {Folder::Videos, true, Folder::CommonVideos},       // 17
        };
        if (id < 3 || id > 17) {
            return -1;
        }
        // Rows are found by position, so their order must follow the ids from 3 upwards. Id 10
        // takes row 7: Documents first, then CommonDocuments if that gives nothing.
        const Choice& c = kTable[id - 3];
        n = FileSystem::GetFolderPath(c.first, ensure, buffer, kMaxPathUnits);
        if (n == 0 && c.hasFallback) {
            n = FileSystem::GetFolderPath(c.fallback, ensure, buffer, kMaxPathUnits);
        }
        break;
    }
    }
    if (n == 0) {
        return -1;
    }
    if (!IsSeparator(buffer[n - 1])) {
        // Appending takes two more units: with n at 258 the separator goes to index 258 and the
        // terminator to 259.
        if (n > 258) {
            return -1;
        }
        buffer[n++] = char16_t(Path::kSeparator);
        buffer[n] = 0;
    }
    // The temporary, operating system and application branches do not pass `ensure` on, so for
    // them this test is all it does: a missing folder is reported, not created.
    if (ensure && !Directory::Exists(buffer)) {
        return -1;
    }
    if (n + 1 > capacity) {
        return -1;
    }
    copy16(path, capacity, buffer, n);
    // The length includes the trailing separator but not the terminator.
    return static_cast<int>(n);
}

int GetSpecialDirectory(int id, char* path, bool ensure, size_t capacity) {
    char16_t buffer[kMaxPathUnits];
    // The path is fetched at full size first, so the caller's capacity is judged once, in UTF-8
    // bytes, after the conversion.
    if (path == nullptr || GetSpecialDirectory(id, buffer, ensure, kMaxPathUnits) < 0) {
        return -1;
    }
    const size_t n = detail::Utf16ToUtf8(buffer, detail::kTerminated, path, capacity);
    return n < capacity ? static_cast<int>(n) : -1;
}

} // namespace Vey::IO
