#pragma once

#include "base/allocator/ICoreAllocator.h"
#include "base/io/FileSystem.h"
#include "base/io/Stream.h"

#include <cstddef>

namespace Vey::IO {

// Creation dispositions of FileStream::Open.
inline constexpr int kCDCreateNew = 1;
inline constexpr int kCDCreateAlways = 2;
inline constexpr int kCDOpenExisting = 3;
inline constexpr int kCDOpenAlways = 4;
inline constexpr int kCDTruncateExisting = 5;
inline constexpr int kCDDefault = 6;

// Sharing flags.
inline constexpr int kShareNone = 0;
inline constexpr int kShareRead = 1;
inline constexpr int kShareWrite = 2;

// Usage hints.
inline constexpr int kUsageHintNone = 0;
inline constexpr int kUsageHintSequential = 1;
inline constexpr int kUsageHintRandom = 2;

// A stream over a file. Its state is the Windows error of the last failed system call.
class FileStream : public IStream {
public:
    static constexpr uint32_t kTypeFileStream = 0x34722300;
    static constexpr size_t kMaxPathUnits = 260; // including the terminator

    explicit FileStream(const char* path8 = nullptr);
    explicit FileStream(const char16_t* path16);
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    ~FileStream() override;

    // A stream placed in memory from the given allocator, returned to it on the last Release.
    [[nodiscard]] static FileStream* Create(Vey::Allocator::ICoreAllocator* allocator, const char* path8);

    int AddRef() override;
    int Release() override;
    uint32_t GetType() const override { return kTypeFileStream; }
    uint32_t GetAccessFlags() const override { return mAccessFlags; }
    int32_t GetState() const override { return mLastError; }
    bool Close() override;
    size_type GetSize() const override;
    [[nodiscard]] bool SetSize(size_type size) override;
    size_type GetPosition(int mode = kPositionTypeBegin) const override;
    [[nodiscard]] bool SetPosition(off_type offset, int mode = kPositionTypeBegin) override;
    size_type GetAvailable() const override;
    [[nodiscard]] size_type Read(void* buffer, size_type count) override;
    bool Flush() override;
    [[nodiscard]] bool Write(const void* buffer, size_type count) override;

    // Paths change only while the stream is closed; they are cut to 259 units.
    [[nodiscard]] virtual bool SetPath(const char32_t* path32);
    [[nodiscard]] virtual bool SetPath(const char16_t* path16);
    [[nodiscard]] virtual bool SetPath(const wchar_t* pathW);
    [[nodiscard]] virtual bool SetPath(const char* path8);
    // Copy the path into a buffer of the given capacity; return the length of the whole path.
    virtual size_t GetPath(char32_t* path32, size_t capacity) const;
    virtual size_t GetPath(char16_t* path16, size_t capacity) const;
    virtual size_t GetPath(wchar_t* pathW, size_t capacity) const;
    virtual size_t GetPath(char* path8, size_t capacity) const;
    // True when the stream is open afterwards.
    [[nodiscard]] virtual bool Open(int accessFlags = kAccessFlagRead, int creationDisposition = kCDDefault,
                                    int sharing = kShareRead, int usageHints = kUsageHintNone);

private:
    bool isOpen() const { return mHandle != FileSystem::kInvalidHandle; }
    void keepError();

    Vey::Allocator::ICoreAllocator* mAllocator = nullptr;
    FileSystem::Handle mHandle = FileSystem::kInvalidHandle;
    char16_t mPath[kMaxPathUnits] = {};
    int mRefCount = 0;
    uint32_t mAccessFlags = 0;
    int mCreationDisposition = 0;
    int mSharing = 0;
    int mUsageHints = 0;
    mutable int32_t mLastError = kStateNotOpen;
    mutable size_type mSize = kSizeTypeError;
};

} // namespace Vey::IO
