/*
 * Puts a read window and a block of pending writes in front of another stream. Two positions are
 * kept: mPosition, where the caller stands, and mStreamPosition, where the attached stream stands.
 * The two buffers never hold data at once: Read sends pending bytes out first, and Write drops the
 * read window. A seek may move mPosition alone, and the next transfer brings the stream into line.
 * Buffered bytes reach the stream only through writeOut, which Flush, Close, SetSize, SetStream
 * and the destructor also use. Nothing here locks, so callers on several threads must take turns.
 */
#include "base/io/StreamBuffer.h"

#include "base/io/IoAllocator.h"

#include <cstring>

namespace Vey::IO {

namespace {
const char* const kBufferName = "VeyIO/StreamBuffer";
}

// Rounds down to an even size, then clamps to the range from 16 to kBufferSizeMax; 0 stays 0 and
// asks for no buffer. So 1 gives 0, 3 becomes 2 and then 16, 101 gives 100, and 5000000 gives
// 4000000. The caller must filter out kBufferSizeUnspecified, which would come out of here as the
// maximum.
size_type StreamBuffer::NormalizeBufferSize(size_type size) {
    if (size == kBufferSizeDefault) {
        return 2048;
    }
    size &= ~size_type(1);
    if (size == 0) {
        return 0;
    }
    if (size < 16) {
        return 16;
    }
    return size > kBufferSizeMax ? kBufferSizeMax : size;
}

StreamBuffer::StreamBuffer(size_type readBufferSize, size_type writeBufferSize, IStream* stream,
                           Vey::Allocator::ICoreAllocator* allocator)
    : mAllocator(allocator != nullptr ? allocator : VeyIO::GetAllocator()) {
    // A size of 0 leaves the buffer pointer null, and Read or Write then passes straight through
    // to the stream.
    SetBufferSizes(readBufferSize, writeBufferSize);
    SetStream(stream);
}

// Pending bytes are written out, but the outcome is dropped; call Flush or Close first to learn
// whether they arrived. The stream is released, not closed, so its other holders can go on using
// it.
StreamBuffer::~StreamBuffer() {
    if (mStream != nullptr) {
        mCachedSize = kSizeTypeError;
        writeOut();
        emptyBuffers();
        mPosition = mStreamPosition = 0;
        mStream->Release();
        mStream = nullptr;
    }
    if (mAllocator != nullptr) {
        if (mReadBuffer != nullptr) {
            mAllocator->Free(mReadBuffer, mReadCapacity);
        }
        if (mWriteBuffer != nullptr) {
            mAllocator->Free(mWriteBuffer, mWriteCapacity);
        }
    }
}

int StreamBuffer::AddRef() {
    return ++mRefCount;
}

int StreamBuffer::Release() {
    // The count starts at 0, so a Release without any AddRef deletes the object just as the last
    // matched one does.
    if (mRefCount < 2) {
        delete this;
        return 0;
    }
    return --mRefCount;
}

uint32_t StreamBuffer::GetAccessFlags() const {
    return mStream != nullptr ? mStream->GetAccessFlags() : 0;
}

int32_t StreamBuffer::GetState() const {
    return mStream != nullptr ? mStream->GetState() : 0;
}

// The new block is allocated before the old one is freed, so a failed allocation changes nothing.
// Contents are carried over up to the smaller size, which lets the write buffer grow while bytes
// are pending.
bool StreamBuffer::resize(unsigned char*& buffer, size_type& capacity, size_type size) {
    if (size == capacity) {
        return true;
    }
    if (size == 0 || mAllocator == nullptr) {
        return false; // the old buffer stays
    }
    auto* block = static_cast<unsigned char*>(mAllocator->Alloc(size, kBufferName, 0));
    if (block == nullptr) {
        return false;
    }
    if (buffer != nullptr) {
        std::memcpy(block, buffer, capacity < size ? capacity : size);
        mAllocator->Free(buffer, capacity);
    }
    buffer = block;
    capacity = size;
    return true;
}

void StreamBuffer::SetBufferSizes(size_type readBufferSize, size_type writeBufferSize) {
    if (readBufferSize != kBufferSizeUnspecified) {
        const size_type size = NormalizeBufferSize(readBufferSize);
        // Shrinking would cut the end off the read window, so it is dropped; the next Read seeks
        // back to mPosition if the stream had read ahead.
        if (size < mReadCapacity) {
            mReadCount = 0;
        }
        resize(mReadBuffer, mReadCapacity, size);
    }
    if (writeBufferSize != kBufferSizeUnspecified) {
        const size_type size = NormalizeBufferSize(writeBufferSize);
        if (size < mWriteCapacity && !writeOut()) {
            return; // pending bytes that could not be written are not cut off
        }
        resize(mWriteBuffer, mWriteCapacity, size);
    }
}

void StreamBuffer::emptyBuffers() {
    mReadCount = 0;
    mWriteCount = 0;
}

// Takes the stream's own position for both counters, or 0 when the stream cannot tell. There must
// be no pending bytes at this point, because mWriteStart is not adjusted.
void StreamBuffer::rereadPositions() {
    const size_type position = mStream->GetPosition(kPositionTypeBegin);
    mStreamPosition = position != kSizeTypeError ? position : 0;
    mPosition = mStreamPosition;
}

// Pending bytes that the stream refused stay pending (after whatever part it took), so that a
// later flush can still deliver them.
bool StreamBuffer::writeOut() {
    if (mWriteCount == 0) {
        return true;
    }
    if (mStream->Write(mWriteBuffer, mWriteCount)) {
        mStreamPosition = mWriteStart + mWriteCount;
        mWriteCount = 0;
        mWriteStart = mStreamPosition;
        return true;
    }
    // The position shows how much of a refused write was taken. With mWriteStart 100 and 50 bytes
    // pending, a position of 120 means 20 were taken: the other 30 slide to the front, mWriteStart
    // becomes 120 and mPosition stays 150.
    const size_type now = mStream->GetPosition(kPositionTypeBegin);
    if (now != kSizeTypeError && now >= mWriteStart && now - mWriteStart <= mWriteCount) {
        const size_type taken = now - mWriteStart;
        std::memmove(mWriteBuffer, mWriteBuffer + taken, mWriteCount - taken);
        mWriteCount -= taken;
        mWriteStart = now;
        mStreamPosition = now;
    } else if (now != kSizeTypeError) {
        // The stream moved somewhere unexpected: its position is the truth from here on.
        mStreamPosition = now;
        mWriteStart = now;
        mPosition = now + mWriteCount;
    }
    return false;
}

// Serves what it can from the window, then refills it. With a 2048-byte buffer, 100 bytes left in
// the window and count 3000, it copies 100, then a full refill of 2048, then 852 of a second one,
// leaving 1196 for later calls.
size_type StreamBuffer::Read(void* buffer, size_type count) {
    if (mStream == nullptr) {
        return kSizeTypeError;
    }
    if (count == 0) {
        return 0;
    }
    if (!writeOut()) {
        return kSizeTypeError; // reading now would skip the bytes still pending
    }
    auto* out = static_cast<unsigned char*>(buffer);
    if (mReadBuffer == nullptr) {
        if (mStreamPosition != mPosition) {
            if (!mStream->SetPosition(static_cast<off_type>(mPosition), kPositionTypeBegin)) {
                rereadPositions();
                return kSizeTypeError;
            }
            mStreamPosition = mPosition;
        }
        const size_type n = mStream->Read(out, count);
        if (n == kSizeTypeError) {
            rereadPositions();
        } else {
            mStreamPosition += n;
            mPosition += n;
        }
        return n;
    }
    size_type delivered = 0;
    // A seek may have put mPosition anywhere, so the window serves only if it covers that byte. In
    // a window of 2048 bytes starting at 1000, position 1500 is offset 500 with 1548 bytes to
    // give.
    if (mReadCount > 0 && mPosition >= mReadStart && mPosition < mReadStart + mReadCount) {
        const size_type offset = mPosition - mReadStart;
        const size_type inWindow = mReadCount - offset;
        const size_type n = count < inWindow ? count : inWindow;
        std::memcpy(out, mReadBuffer + offset, n);
        mPosition += n;
        delivered = n;
    }
    bool failed = false;
    while (delivered < count) {
        // The refill overwrites the buffer, so the count is cleared first; a failed read then
        // leaves no stale window behind.
        mReadCount = 0;
        if (mStreamPosition != mPosition) {
            if (!mStream->SetPosition(static_cast<off_type>(mPosition), kPositionTypeBegin)) {
                break;
            }
            mStreamPosition = mPosition;
        }
        const size_type remaining = count - delivered;
        // A big remainder skips the buffer and its extra copy: with 2048 bytes, anything above
        // 4096. It is one single read, so a short result is returned as it is.
        if (remaining > 2 * mReadCapacity) {
            const size_type n = mStream->Read(out + delivered, remaining);
            if (n == kSizeTypeError) {
                // mPosition stays just after the last byte delivered; only the record of where the
                // stream stands is refreshed, so that the next call can seek back.
                const size_type now = mStream->GetPosition(kPositionTypeBegin);
                mStreamPosition = now != kSizeTypeError ? now : mStreamPosition;
                failed = true;
            } else {
                mStreamPosition += n;
                mPosition += n;
                delivered += n;
            }
            break;
        }
        const size_type n = mStream->Read(mReadBuffer, mReadCapacity);
        if (n == kSizeTypeError) {
            const size_type now = mStream->GetPosition(kPositionTypeBegin);
            mStreamPosition = now != kSizeTypeError ? now : mStreamPosition;
            failed = true;
            break;
        }
        if (n == 0) {
            break;
        }
        mReadStart = mStreamPosition;
        mReadCount = n;
        mStreamPosition += n;
        const size_type take = n < remaining ? n : remaining;
        std::memcpy(out + delivered, mReadBuffer, take);
        mPosition += take;
        delivered += take;
    }
    // A failure with nothing delivered is reported, not mistaken for the end.
    return delivered == 0 && failed ? kSizeTypeError : delivered;
}

bool StreamBuffer::Write(const void* buffer, size_type count) {
    if (mStream == nullptr) {
        return false;
    }
    // The write may change bytes the window holds. An empty window also makes SetPosition move the
    // stream itself while writes are pending, not mPosition alone.
    if (mReadCount > 0) {
        mReadCount = 0;
    }
    // After buffered reads the stream is ahead of the caller and must go back. While bytes are
    // pending the positions differ by design, by mWriteCount, so no seek is made then.
    if (mWriteCount == 0 && mStreamPosition != mPosition) {
        if (!mStream->SetPosition(static_cast<off_type>(mPosition), kPositionTypeBegin)) {
            rereadPositions();
            return false;
        }
        mStreamPosition = mPosition;
    }
    const auto* in = static_cast<const unsigned char*>(buffer);
    if (mWriteBuffer != nullptr) {
        if (mWriteCount == 0) {
            mWriteStart = mStreamPosition;
        }
        // True means every byte was taken, false that none was: the bytes that do not fit go out
        // only after the pending ones did, so a caller that tries again never writes any twice.
        // A full buffer is written out when more bytes need the room, not at once.
        if (count <= mWriteCapacity - mWriteCount) {
            std::memcpy(mWriteBuffer + mWriteCount, in, count);
            mWriteCount += count;
            mPosition += count;
            return true;
        }
        if (!writeOut()) {
            return false;
        }
        if (count <= mWriteCapacity) {
            mWriteStart = mStreamPosition;
            std::memcpy(mWriteBuffer, in, count);
            mWriteCount = count;
            mPosition += count;
            return true;
        }
        // More than the buffer holds goes straight to the stream; should it fail part-way, the
        // position goes back to where the write began, so that trying again writes over it.
        const size_type start = mStreamPosition;
        if (mStream->Write(in, count)) {
            mStreamPosition += count;
            mPosition = mStreamPosition;
            return true;
        }
        if (mStream->SetPosition(static_cast<off_type>(start), kPositionTypeBegin)) {
            mStreamPosition = mPosition = start;
        } else {
            rereadPositions();
        }
        return false;
    }
    const bool ok = mStream->Write(in, count);
    if (ok) {
        mStreamPosition += count;
        mPosition = mStreamPosition;
    } else {
        rereadPositions();
    }
    return ok;
}

// A mode other than current or end counts from the beginning. From the end of a 100-byte stream,
// offset -10 gives 90; a target below 0 is refused and nothing moves.
bool StreamBuffer::SetPosition(off_type offset, int mode) {
    if (mStream == nullptr) {
        return false;
    }
    off_type base = 0;
    if (mode == kPositionTypeCurrent) {
        base = static_cast<off_type>(mPosition);
    } else if (mode == kPositionTypeEnd) {
        const size_type size = GetSize();
        if (size == kSizeTypeError) {
            return false;
        }
        base = static_cast<off_type>(size);
    }
    const off_type target = base + offset;
    if (target < 0) {
        return false;
    }
    // With a window held, only mPosition moves. Read later finds the byte in the window or seeks
    // the stream itself, so jumps inside the window cost no seek.
    if (mReadCount > 0) {
        mPosition = static_cast<size_type>(target);
        return true;
    }
    if (static_cast<size_type>(target) == mPosition) {
        return true;
    }
    // Pending bytes belong at the old position and must go out before the stream moves.
    if (!writeOut()) {
        return false;
    }
    if (!mStream->SetPosition(target, kPositionTypeBegin)) {
        rereadPositions();
        return false;
    }
    mPosition = mStreamPosition = static_cast<size_type>(target);
    return true;
}

size_type StreamBuffer::GetPosition(int mode) const {
    if (mStream == nullptr) {
        return kSizeTypeError;
    }
    if (mode == kPositionTypeCurrent) {
        return 0;
    }
    if (mode == kPositionTypeEnd) {
        const size_type size = GetSize();
        // The unsigned difference wraps before the end: position 90 of 100 gives the bit pattern
        // of -10, to be read as off_type.
        return size == kSizeTypeError ? kSizeTypeError : mPosition - size;
    }
    return mPosition;
}

size_type StreamBuffer::GetSize() const {
    if (mStream == nullptr) {
        return kSizeTypeError;
    }
    if (mSizeCacheEnabled && mCachedSize != kSizeTypeError) {
        return mCachedSize;
    }
    size_type size = mStream->GetSize();
    // Pending bytes past the stream's end count too: 100 bytes in the stream and writes buffered
    // up to 150 report 150.
    if (size != kSizeTypeError && mWriteCount > 0 && mPosition > size) {
        size = mPosition;
    }
    if (mSizeCacheEnabled) {
        mCachedSize = size;
    }
    return size;
}

size_type StreamBuffer::GetAvailable() const {
    const size_type size = GetSize();
    if (size == kSizeTypeError) {
        return kSizeTypeError;
    }
    return size > mPosition ? size - mPosition : 0;
}

bool StreamBuffer::SetSize(size_type size) {
    if (mStream == nullptr) {
        return false;
    }
    // The window could hold bytes that the new size cuts off, and pending bytes must land before
    // the size changes.
    mReadCount = 0;
    if (!writeOut()) {
        return false;
    }
    mCachedSize = kSizeTypeError;
    const bool ok = mStream->SetSize(size);
    rereadPositions();
    return ok;
}

bool StreamBuffer::Flush() {
    if (mStream == nullptr || !writeOut()) {
        return false;
    }
    return mStream->Flush();
}

bool StreamBuffer::Close() {
    if (mStream == nullptr) {
        return false;
    }
    // The stream is closed even when this fails; the refused bytes are then discarded and the
    // result is false. The stream object stays attached.
    const bool written = writeOut();
    emptyBuffers();
    mPosition = mStreamPosition = 0;
    mCachedSize = kSizeTypeError;
    const bool closed = mStream->Close();
    return written && closed;
}

bool StreamBuffer::SetStream(IStream* stream) {
    if (stream == mStream && stream != nullptr) {
        return true;
    }
    mCachedSize = kSizeTypeError;
    IStream* old = mStream;
    if (old != nullptr) {
        writeOut();
        emptyBuffers();
        mPosition = mStreamPosition = 0;
    }
    mStream = stream;
    bool usable = false;
    // The new stream is referenced before the old one is released, so it survives even if the old
    // one held the last other reference to it.
    if (stream != nullptr) {
        stream->AddRef();
        // A stream without access flags stays attached and referenced although the result is
        // false.
        if (stream->GetAccessFlags() != 0) {
            const size_type position = stream->GetPosition(kPositionTypeBegin);
            mPosition = mStreamPosition = position != kSizeTypeError ? position : 0;
            usable = true;
        }
    }
    if (old != nullptr) {
        old->Release();
    }
    return usable;
}

} // namespace Vey::IO
