/*
 * Implements a byte stream over a memory block that several holders can share. The stream points
 * to a reference-counted record, which knows the block, its allocator and whether to free it.
 * Reads and writes go through the record's pointer at the stream's position. When more room is
 * needed, a new block and record replace the old ones, so other holders keep the old block and no
 * longer see this stream's writes. The position may lie past the size, but the size stays within
 * the capacity. Stream and record both start with zero references and destroy themselves in
 * Release.
 */
#include "base/io/MemoryStream.h"

#include "base/io/IoAllocator.h"

#include <cstring>
#include <new>

namespace Vey::Allocator {

void* VeyIOZoneObject::operator new(size_t size, ICoreAllocator* allocator, const char* name) noexcept {
    if (allocator == nullptr) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(allocator->Alloc(size + 16, name, 0, 8, 16));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &allocator, sizeof(allocator));
    return block + 16;
}

void VeyIOZoneObject::operator delete(void* object) noexcept {
    if (object == nullptr) {
        return;
    }
    // Must step back by the same 16 bytes that operator new adds, since the allocator pointer is
    // read from there.
    unsigned char* block = static_cast<unsigned char*>(object) - 16;
    ICoreAllocator* allocator = nullptr;
    std::memcpy(&allocator, block, sizeof(allocator));
    allocator->Free(block, 0);
}

// The language calls this form when a constructor throws after the matching operator new, so the
// block is not lost.
void VeyIOZoneObject::operator delete(void* object, ICoreAllocator*, const char*) noexcept {
    VeyIOZoneObject::operator delete(object);
}

} // namespace Vey::Allocator

namespace Vey::IO {

namespace {
const char* const kDataName = "VeyIO/VeyStreamMemory/data";
const char* const kRecordName = "VeyIO/VeyStreamMemory/ptr";

// Returns a record that already holds one reference, which the caller takes over. On null the
// block still belongs to the caller.
SharedPointer* makeRecord(Vey::Allocator::ICoreAllocator* allocator, const char* name, void* block,
                          bool owns) {
    void* memory = SharedPointer::operator new(sizeof(SharedPointer), allocator, name);
    if (memory == nullptr) {
        return nullptr;
    }
    // The global placement form is named explicitly because the class's own operator new hides it.
    auto* record = ::new (memory) SharedPointer(allocator, block, owns);
    record->AddRef();
    return record;
}
} // namespace

SharedPointer::SharedPointer(Vey::Allocator::ICoreAllocator* allocator, void* data, bool freeData)
    : mAllocator(allocator), mData(data), mFreeData(freeData) {}

int SharedPointer::Release() {
    if (mRefCount > 1) {
        return --mRefCount;
    }
    // The data is freed first, because deleting the record ends the life of the fields that
    // describe it.
    if (mFreeData && mData != nullptr && mAllocator != nullptr) {
        mAllocator->Free(mData, 0);
    }
    delete this;
    return 0;
}

MemoryStream::MemoryStream(SharedPointer* sharedPointer, size_type size, const char* allocationName)
    : mName(allocationName) {
    if (sharedPointer != nullptr) {
        // Taken even for size 0, so that a block allocated later comes from the same allocator
        // although no reference to the record is held.
        mDataAllocator = sharedPointer->GetAllocator();
        if (size > 0) {
            sharedPointer->AddRef();
            mSharedPointer = sharedPointer;
            mSize = size;
            mCapacity = size;
        }
    }
}

MemoryStream::~MemoryStream() {
    releaseBlock();
}

MemoryStream* MemoryStream::Create(Vey::Allocator::ICoreAllocator* allocator, const char* allocationName) {
    if (allocator == nullptr) {
        return nullptr;
    }
    void* block = allocator->Alloc(sizeof(MemoryStream), "VeyIO/MemoryStream", 0, alignof(MemoryStream), 0);
    if (block == nullptr) {
        return nullptr;
    }
    // The count is still zero here. A holder must call AddRef before its Release, since the stream
    // is destroyed when the count goes from 1 to 0.
    auto* stream = new (block) MemoryStream(nullptr, 0, allocationName);
    stream->mAllocator = allocator;
    return stream;
}

int MemoryStream::AddRef() {
    return ++mRefCount;
}

int MemoryStream::Release() {
    if (mRefCount-- != 1) {
        return mRefCount;
    }
    // Held at 1 during destruction, so a paired AddRef and Release made meanwhile goes to 2 and
    // back instead of destroying the stream again.
    mRefCount = 1;
    if (mAllocator != nullptr) {
        // Copied out first, because the member cannot be read once the destructor has run.
        Vey::Allocator::ICoreAllocator* allocator = mAllocator;
        this->~MemoryStream();
        allocator->Free(this, sizeof(MemoryStream));
    } else {
        delete this;
    }
    return 0;
}

// Gives up this stream's reference. Size and capacity keep their old values, so a caller that goes
// on using the stream must set them to match its next block.
void MemoryStream::releaseBlock() {
    if (mSharedPointer != nullptr) {
        mSharedPointer->Release();
        mSharedPointer = nullptr;
    }
}

void* MemoryStream::GetData() const {
    return mSharedPointer != nullptr ? mSharedPointer->GetPointer() : nullptr;
}

bool MemoryStream::Close() {
    SetData(nullptr, 0);
    return true;
}

// Moves the content to a new block. Block and record are both obtained before the stream changes,
// so a failure leaves it as it was. Size and position are not touched.
bool MemoryStream::reallocate(size_type capacity) {
    Vey::Allocator::ICoreAllocator* allocator =
        mSharedPointer != nullptr && mSharedPointer->GetAllocator() != nullptr
            ? mSharedPointer->GetAllocator()
        : mDataAllocator != nullptr ? mDataAllocator
                                    : VeyIO::GetAllocator();
    if (allocator == nullptr || capacity > size_type(INT64_MAX)) {
        return false;
    }
    auto* block =
        static_cast<unsigned char*>(allocator->Alloc(capacity, mName != nullptr ? mName : kDataName, 0));
    if (block == nullptr) {
        return false;
    }
    SharedPointer* record = makeRecord(allocator, mName != nullptr ? mName : kRecordName, block, true);
    if (record == nullptr) {
        allocator->Free(block, capacity);
        return false;
    }
    const size_type keep = capacity < mCapacity ? capacity : mCapacity;
    if (keep > 0) {
        // Copied while the old record is still held, as dropping it may free the source.
        std::memcpy(block, GetData(), keep);
    }
    // Fresh bytes are zeroed so that gaps left by positioning past the end read as zeros.
    if (capacity > keep) {
        std::memset(block + keep, 0, capacity - keep);
    }
    releaseBlock();
    mSharedPointer = record;
    mCapacity = capacity;
    return true;
}

size_type MemoryStream::Read(void* buffer, size_type count) {
    if (count == 0 || mPosition >= mSize) {
        return 0;
    }
    // The check above keeps the subtraction positive: size 10, position 7 and count 8 read 3
    // bytes.
    const size_type n = count < mSize - mPosition ? count : mSize - mPosition;
    std::memcpy(buffer, static_cast<unsigned char*>(GetData()) + mPosition, n);
    mPosition += n;
    return n;
}

// A fixed stream takes what fits and returns false if that is not everything: with capacity 10 and
// position 7, writing 5 stores 3 and leaves the position at 10. A resizable one stores all or
// nothing.
bool MemoryStream::Write(const void* buffer, size_type count) {
    if (count == 0) {
        return true;
    }
    size_type n = count;
    // Comparing by subtraction avoids an overflowing sum, and testing count against the capacity
    // first keeps the difference from wrapping.
    if (count > mCapacity || mPosition > mCapacity - count) {
        if (mResizable) {
            if (count > size_type(INT64_MAX) - mPosition) {
                return false;
            }
            const float grown = float(mCapacity) * mResizeFactor + float(mResizeIncrement);
            const size_type byFactor = grown > 0 ? static_cast<size_type>(grown) : 0;
            // With capacity 100, factor 1.5 and increment 0, writing 20 at position 90 needs 110
            // and gets 150; writing 80 there needs 170 and gets 170.
            const size_type needed = mPosition + count;
            if (!reallocate(needed > byFactor ? needed : byFactor)) {
                return false;
            }
        } else {
            n = mCapacity > mPosition ? mCapacity - mPosition : 0;
        }
    }
    if (n > 0) {
        std::memcpy(static_cast<unsigned char*>(GetData()) + mPosition, buffer, n);
        mPosition += n;
        if (mPosition > mSize) {
            mSize = mPosition;
        }
    }
    return n == count;
}

size_type MemoryStream::GetPosition(int mode) const {
    if (mode == kPositionTypeEnd) {
        // Position 3 in a stream of size 10 gives -7 when seen as signed, an offset that
        // SetPosition takes with the same mode.
        return mPosition - mSize;
    }
    return mode == kPositionTypeCurrent ? 0 : mPosition;
}

bool MemoryStream::SetPosition(off_type offset, int mode) {
    // Negative offsets work by unsigned wraparound: -4 from position 10 gives 6. A result before
    // the start becomes huge, so it fails below and leaves the position at the end.
    size_type target = static_cast<size_type>(offset);
    if (mode == kPositionTypeCurrent) {
        target += mPosition;
    } else if (mode == kPositionTypeEnd) {
        target += mSize;
    }
    if (target <= mSize) {
        mPosition = target;
        return true;
    }
    if (!mResizable || target >= size_type(INT64_MAX)) {
        mPosition = mSize;
        return false;
    }
    if (mCapacity < target + 1 && !reallocate(target + 1)) {
        return false;
    }
    // The size stays as it is, so a read here returns 0 until a write extends the size over the
    // gap.
    mPosition = target;
    return true;
}

bool MemoryStream::SetSize(size_type size) {
    if (size == mSize) {
        return true;
    }
    // A fixed stream refuses to shrink as well as to grow.
    if (!mResizable) {
        return false;
    }
    if (size > mCapacity && !reallocate(size)) {
        return false;
    }
    mSize = size;
    if (mPosition > mSize) {
        mPosition = mSize;
    }
    return true;
}

// Data used in place with freeOnRelease is later freed through the allocator chosen here, so it
// must have come from that one. On failure the caller still owns data and the stream keeps its
// former content.
bool MemoryStream::SetData(void* data, size_type size, bool useInPlace, bool freeOnRelease,
                           Vey::Allocator::ICoreAllocator* allocator) {
    if (data == nullptr && size == 0) {
        releaseBlock();
        mSize = mCapacity = mPosition = 0;
        return true;
    }
    if (allocator == nullptr) {
        allocator = mDataAllocator != nullptr ? mDataAllocator : VeyIO::GetAllocator();
    }
    if (allocator == nullptr || (useInPlace && data == nullptr)) {
        return false;
    }
    void* block = data;
    bool ownsBlock = freeOnRelease;
    if (!useInPlace) {
        // Asks for at least one byte, so non-null data with size 0 still gets a block.
        block = allocator->Alloc(size > 0 ? size : 1, mName != nullptr ? mName : kDataName, 0);
        if (block == nullptr) {
            return false;
        }
        if (data != nullptr && size > 0) {
            std::memcpy(block, data, size);
        }
        // Nobody else knows this copy, so it goes with the record.
        ownsBlock = true;
    }
    SharedPointer* record = makeRecord(allocator, mName != nullptr ? mName : kRecordName, block, ownsBlock);
    if (record == nullptr) {
        if (!useInPlace) {
            allocator->Free(block, size);
        }
        return false;
    }
    // Dropped after the copy, so copied data may lie in the stream's current block.
    releaseBlock();
    mSharedPointer = record;
    mSize = mCapacity = size;
    mPosition = 0;
    return true;
}

} // namespace Vey::IO
