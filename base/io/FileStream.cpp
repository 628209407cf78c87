/*
 * Implements a reference-counted stream over one file on top of the FileSystem calls. The path is
 * stored as UTF-16 while the stream is closed; Open turns it into a handle, and reading, writing,
 * positioning and sizing work on that handle until Close. The handle doubles as the open flag, so
 * methods that need an open file test it first and report failure otherwise. A failed system call
 * leaves its error code in mLastError. Close keeps the path, so the same object can be opened
 * again.
 */
#include "base/io/FileStream.h"

#include "base/io/IoText.h"
#include "base/io/WinError.h"

#include <new>

namespace Vey::IO {

namespace {

// Passed to the system in pieces that its 32-bit counts can hold.
constexpr size_type kMaxChunk = 0x40000000;

// The primary template has no body, so only the three character types specialized below can be
// used.
template <class C>
void copyCut(char16_t* dst, const C* src);

template <>
void copyCut(char16_t* dst, const char16_t* src) {
    size_t n = 0;
    if (src != nullptr) {
        // Testing n + 1 keeps one unit free for the terminator: a 300-unit path stops at n = 259,
        // and the zero goes into the last slot. A null source skips the loop and gives an empty
        // path.
        for (; n + 1 < FileStream::kMaxPathUnits && src[n] != 0; ++n) {
            dst[n] = src[n];
        }
    }
    dst[n] = 0;
}

template <>
void copyCut(char16_t* dst, const char* src) {
    detail::Utf8ToUtf16(src, detail::kTerminated, dst, FileStream::kMaxPathUnits);
}

template <>
void copyCut(char16_t* dst, const char32_t* src) {
    detail::Utf32ToUtf16(src, detail::kTerminated, dst, FileStream::kMaxPathUnits);
}

} // namespace

FileStream::FileStream(const char* path8) {
    copyCut(mPath, path8);
}

FileStream::FileStream(const char16_t* path16) {
    copyCut(mPath, path16);
}

FileStream::~FileStream() {
    Close();
}

// The new stream has a reference count of 0, so a single Release destroys it even if AddRef was
// never called.
FileStream* FileStream::Create(Vey::Allocator::ICoreAllocator* allocator, const char* path8) {
    if (allocator == nullptr) {
        return nullptr;
    }
    void* block = allocator->Alloc(sizeof(FileStream), "VeyIO/FileStream", 0, alignof(FileStream), 0);
    if (block == nullptr) {
        return nullptr;
    }
    auto* stream = new (block) FileStream(path8);
    // Release chooses between Free and delete by this pointer, so it must be set before the stream
    // is handed out.
    stream->mAllocator = allocator;
    return stream;
}

int FileStream::AddRef() {
    return ++mRefCount;
}

// Counts 0 and 1 both mean the last owner is leaving. A stream without an allocator is deleted, so
// it must have come from plain new; one on the stack must not reach this branch.
int FileStream::Release() {
    if (mRefCount < 2) {
        if (mAllocator != nullptr) {
            // The pointer is copied out first because the members are gone once the destructor has
            // run.
            Vey::Allocator::ICoreAllocator* allocator = mAllocator;
            this->~FileStream();
            allocator->Free(this, sizeof(FileStream));
        } else {
            delete this;
        }
        return 0;
    }
    return --mRefCount;
}

// Must run right after the failed call, before another system call can replace the error. Later
// successes do not clear the value; only Open and Close reset it.
void FileStream::keepError() {
    mLastError = static_cast<int32_t>(FileSystem::GetLastError());
}

// Harmless on a closed stream. The last error is replaced by kStateNotOpen, so read GetState
// before closing.
bool FileStream::Close() {
    if (isOpen()) {
        FileSystem::CloseHandle(mHandle);
        mHandle = FileSystem::kInvalidHandle;
    }
    mAccessFlags = 0;
    mCreationDisposition = 0;
    mSharing = 0;
    mUsageHints = 0;
    mLastError = kStateNotOpen;
    mSize = kSizeTypeError;
    return true;
}

bool FileStream::Open(int accessFlags, int creationDisposition, int sharing, int usageHints) {
    // An open stream stays as it is and the new arguments are ignored; close it first to change
    // access or sharing.
    if (isOpen()) {
        return true;
    }
    const uint32_t access = static_cast<uint32_t>(accessFlags) & kAccessFlagReadWrite;
    if (access == 0) {
        return false;
    }
    uint32_t creation;
    switch (creationDisposition) {
    case kCDCreateNew:
        creation = FileSystem::kCreateNew;
        break;
    case kCDCreateAlways:
        creation = FileSystem::kCreateAlways;
        break;
    case kCDOpenAlways:
        creation = FileSystem::kOpenAlways;
        break;
    case kCDTruncateExisting:
        creation = FileSystem::kTruncateExisting;
        break;
    case kCDDefault:
        // Writers create a missing file, while a read-only open of a missing file fails instead of
        // leaving an empty one behind.
        creation = (access & kAccessFlagWrite) != 0 ? FileSystem::kOpenAlways : FileSystem::kOpenExisting;
        break;
    default:
        creation = FileSystem::kOpenExisting;
        break;
    }
    uint32_t share = 0;
    // Sharing for writing includes reading, so kShareWrite alone yields both system flags.
    if ((sharing & kShareWrite) != 0) {
        share = FileSystem::kShareRead | FileSystem::kShareWrite;
    } else if ((sharing & kShareRead) != 0) {
        share = FileSystem::kShareRead;
    }
    uint32_t hints = 0;
    // Sequential wins when both hints are given.
    if ((usageHints & kUsageHintSequential) != 0) {
        hints = FileSystem::kHintSequential;
    } else if ((usageHints & kUsageHintRandom) != 0) {
        hints = FileSystem::kHintRandom;
    }
    mHandle = FileSystem::CreateFile(mPath, access, creation, share, hints);
    if (!isOpen()) {
        keepError();
        return false;
    }
    mAccessFlags = access;
    mCreationDisposition = creationDisposition;
    mSharing = sharing;
    mUsageHints = usageHints;
    mLastError = 0;
    mSize = kSizeTypeError;
    return true;
}

size_type FileStream::GetSize() const {
    if (!isOpen()) {
        return kSizeTypeError;
    }
    // The cached size is filled only under the condition below, and Open and Close drop it, so it
    // never carries over to another file.
    if (mSize != kSizeTypeError) {
        return mSize;
    }
    uint64_t size = 0;
    if (!FileSystem::GetFileSize(mHandle, &size)) {
        mLastError = static_cast<int32_t>(FileSystem::GetLastError());
        return kSizeTypeError;
    }
    // Nobody can change the size of a file that neither we nor others may write.
    if ((mAccessFlags & kAccessFlagWrite) == 0 && (mSharing & (2 | 4)) == 0) {
        mSize = size;
    }
    return size;
}

bool FileStream::SetSize(size_type size) {
    // The system call takes a signed 64-bit offset, so larger sizes are refused before the cast.
    if (!isOpen() || size > size_type(INT64_MAX)) {
        return false;
    }
    // SetEndOfFile cuts or extends the file at the current pointer, so the pointer is moved to the
    // new size and then put back. After shrinking a file from 100 to 50 bytes with the pointer at
    // 80, the position is still 80, past the end.
    uint64_t saved = 0;
    if (!FileSystem::SetFilePointer(mHandle, 0, FileSystem::kMoveCurrent, &saved) ||
        !FileSystem::SetFilePointer(mHandle, static_cast<int64_t>(size), FileSystem::kMoveBegin, nullptr) ||
        !FileSystem::SetEndOfFile(mHandle)) {
        // The error is kept before the pointer is restored, since that call could overwrite it.
        keepError();
        FileSystem::SetFilePointer(mHandle, static_cast<int64_t>(saved), FileSystem::kMoveBegin, nullptr);
        return false;
    }
    if (!FileSystem::SetFilePointer(mHandle, static_cast<int64_t>(saved), FileSystem::kMoveBegin, nullptr)) {
        keepError();
        return false;
    }
    return true;
}

size_type FileStream::GetPosition(int mode) const {
    if (!isOpen()) {
        return kSizeTypeError;
    }
    // Relative to itself the current position is 0, so no system call is needed.
    if (mode == kPositionTypeCurrent) {
        return 0;
    }
    uint64_t position = 0;
    if (!FileSystem::SetFilePointer(mHandle, 0, FileSystem::kMoveCurrent, &position)) {
        mLastError = static_cast<int32_t>(FileSystem::GetLastError());
        return kSizeTypeError;
    }
    if (mode == kPositionTypeEnd) {
        const size_type size = GetSize();
        // The distance from the end is zero or negative for a position inside the file and wraps
        // in the unsigned type: position 40 of 100 gives -60, which reads correctly once cast to
        // off_type.
        return size == kSizeTypeError ? kSizeTypeError : position - size;
    }
    return position;
}

bool FileStream::SetPosition(off_type offset, int mode) {
    if (!isOpen()) {
        return false;
    }
    const uint32_t method = mode == kPositionTypeCurrent ? FileSystem::kMoveCurrent
                            : mode == kPositionTypeEnd   ? FileSystem::kMoveEnd
                                                         : FileSystem::kMoveBegin;
    if (!FileSystem::SetFilePointer(mHandle, offset, method, nullptr)) {
        keepError();
        return false;
    }
    return true;
}

size_type FileStream::GetAvailable() const {
    const size_type position = GetPosition(kPositionTypeBegin);
    const size_type size = GetSize();
    if (position == kSizeTypeError || size == kSizeTypeError) {
        return kSizeTypeError;
    }
    // The position may lie past the end, where a plain subtraction would wrap to a huge count.
    return size > position ? size - position : 0;
}

size_type FileStream::Read(void* buffer, size_type count) {
    if (!isOpen()) {
        return kSizeTypeError;
    }
    // One system read; a short count is a normal result for a read.
    const uint32_t ask = static_cast<uint32_t>(count < kMaxChunk ? count : kMaxChunk);
    uint32_t got = 0;
    if (!FileSystem::ReadFile(mHandle, buffer, ask, &got)) {
        keepError();
        return kSizeTypeError;
    }
    return got;
}

bool FileStream::Write(const void* buffer, size_type count) {
    if (!isOpen()) {
        return false;
    }
    // Large writes go in pieces so that no count is cut to 32 bits and reported as written.
    const auto* p = static_cast<const unsigned char*>(buffer);
    // For 0x90000000 bytes the pieces are 0x40000000, 0x40000000 and 0x10000000. A zero count
    // succeeds without a system call. If a later piece fails, the earlier ones are already in the
    // file.
    while (count > 0) {
        const uint32_t piece = static_cast<uint32_t>(count < kMaxChunk ? count : kMaxChunk);
        uint32_t written = 0;
        if (!FileSystem::WriteFile(mHandle, p, piece, &written)) {
            keepError();
            return false;
        }
        p += piece;
        count -= piece;
    }
    return true;
}

bool FileStream::Flush() {
    if (!isOpen()) {
        return false;
    }
    if (!FileSystem::FlushFileBuffers(mHandle)) {
        keepError();
        return false;
    }
    return true;
}

bool FileStream::SetPath(const char32_t* path32) {
    if (isOpen()) {
        return false;
    }
    copyCut(mPath, path32);
    return true;
}

bool FileStream::SetPath(const char16_t* path16) {
    if (isOpen()) {
        return false;
    }
    copyCut(mPath, path16);
    return true;
}

// The width of wchar_t depends on the platform, so the call goes to the overload of the same unit
// size, which also refuses an open stream.
bool FileStream::SetPath(const wchar_t* pathW) {
    static_assert(sizeof(wchar_t) == 4 || sizeof(wchar_t) == 2);
    if constexpr (sizeof(wchar_t) == 4) {
        return SetPath(reinterpret_cast<const char32_t*>(pathW));
    } else {
        return SetPath(reinterpret_cast<const char16_t*>(pathW));
    }
}

bool FileStream::SetPath(const char* path8) {
    if (isOpen()) {
        return false;
    }
    copyCut(mPath, path8);
    return true;
}

size_t FileStream::GetPath(char32_t* path32, size_t capacity) const {
    // A null buffer is passed on with capacity 0, whatever the caller gave.
    return detail::Utf16ToUtf32(mPath, detail::kTerminated, path32, path32 != nullptr ? capacity : 0);
}

size_t FileStream::GetPath(char16_t* path16, size_t capacity) const {
    const size_t n = detail::Length(mPath);
    if (path16 != nullptr && capacity > 0) {
        // With a 10-unit path and capacity 4, three units and the terminator are written and 10 is
        // returned; a result not below the capacity means the copy was cut.
        const size_t copy = n < capacity ? n : capacity - 1;
        for (size_t i = 0; i < copy; ++i) {
            path16[i] = mPath[i];
        }
        path16[copy] = 0;
    }
    return n;
}

size_t FileStream::GetPath(wchar_t* pathW, size_t capacity) const {
    if constexpr (sizeof(wchar_t) == 4) {
        return GetPath(reinterpret_cast<char32_t*>(pathW), capacity);
    } else {
        return GetPath(reinterpret_cast<char16_t*>(pathW), capacity);
    }
}

size_t FileStream::GetPath(char* path8, size_t capacity) const {
    return detail::Utf16ToUtf8(mPath, detail::kTerminated, path8, path8 != nullptr ? capacity : 0);
}

} // namespace Vey::IO
