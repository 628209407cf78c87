/*
 * Declares a stream that wraps another one behind the same interface, so callers can use either
 * alike. It holds a reference to the wrapped stream and up to two blocks from its allocator, one
 * per direction. The read window means something only while mReadCount is above 0, the pending
 * block only while mWriteCount is.
 */
#pragma once

#include "base/allocator/ICoreAllocator.h"
#include "base/io/Stream.h"

namespace Vey::IO {

// A read buffer and a write buffer in front of another stream, so that line and byte reads make
// no system call per byte.
class StreamBuffer : public IStream {
public:
    static constexpr uint32_t kTypeStreamBuffer = 0x12ea45bc;
    static constexpr size_type kBufferSizeDefault = kSizeTypeError;    // -1: 2048 bytes
    static constexpr size_type kBufferSizeUnspecified = kSizeTypeDone; // -2: leave as it is
    // Even, as NormalizeBufferSize requires of the sizes it returns.
    static constexpr size_type kBufferSizeMax = 4000000;

    StreamBuffer(size_type readBufferSize = kBufferSizeDefault,
                 size_type writeBufferSize = kBufferSizeDefault, IStream* stream = nullptr,
                 Vey::Allocator::ICoreAllocator* allocator = nullptr);
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;
    ~StreamBuffer() override;

    int AddRef() override;
    int Release() override;
    uint32_t GetType() const override { return kTypeStreamBuffer; }
    uint32_t GetAccessFlags() const override;
    int32_t GetState() const override;
    bool Close() override;
    size_type GetSize() const override;
    bool SetSize(size_type size) override;
    size_type GetPosition(int mode = kPositionTypeBegin) const override;
    bool SetPosition(off_type offset, int mode = kPositionTypeBegin) override;
    size_type GetAvailable() const override;
    size_type Read(void* buffer, size_type count) override;
    bool Flush() override;
    bool Write(const void* buffer, size_type count) override;

    void SetBufferSizes(size_type readBufferSize, size_type writeBufferSize);
    size_type GetReadBufferSize() const { return mReadCapacity; }
    size_type GetWriteBufferSize() const { return mWriteCapacity; }
    // True when the new stream is usable (or is the one already attached).
    bool SetStream(IStream* stream);
    IStream* GetStream() const { return mStream; }
    void SetSizeCacheEnabled(bool enabled) { mSizeCacheEnabled = enabled; }

    static size_type NormalizeBufferSize(size_type size);

private:
    bool writeOut();
    void emptyBuffers();
    void rereadPositions();
    bool resize(unsigned char*& buffer, size_type& capacity, size_type size);

    IStream* mStream = nullptr;
    bool mSizeCacheEnabled = false;
    // Mutable because the const GetSize fills it; kSizeTypeError means nothing is cached, so a
    // failed query is asked again.
    mutable size_type mCachedSize = kSizeTypeError;
    int mRefCount = 0;
    // Where the caller stands; while writes are pending it equals mWriteStart + mWriteCount.
    size_type mPosition = 0;
    // Where the attached stream is taken to stand; ahead of mPosition after a refill that was not
    // used up.
    size_type mStreamPosition = 0;
    Vey::Allocator::ICoreAllocator* mAllocator = nullptr;
    unsigned char* mReadBuffer = nullptr;
    size_type mReadCapacity = 0;
    // Stream position of the first byte in mReadBuffer; the window ends just before mReadStart +
    // mReadCount.
    size_type mReadStart = 0;
    size_type mReadCount = 0;
    unsigned char* mWriteBuffer = nullptr;
    size_type mWriteCapacity = 0;
    // Stream position where the first pending byte belongs.
    size_type mWriteStart = 0;
    size_type mWriteCount = 0;
};

} // namespace Vey::IO
