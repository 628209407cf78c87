#pragma once

#include "base/allocator/ICoreAllocator.h"
#include "base/io/Stream.h"

#include <cstddef>

namespace Vey::Allocator {

// Base of objects placed in memory from a given allocator: 16 bytes in front of the object hold
// the allocator, and deleting the object returns the whole block to it.
class VeyIOZoneObject {
public:
    // Null when the allocator is null or refuses; the new-expression then yields null.
    static void* operator new(size_t size, ICoreAllocator* allocator, const char* name) noexcept;
    static void operator delete(void* object) noexcept;
    static void operator delete(void* object, ICoreAllocator* allocator, const char* name) noexcept;
};

} // namespace Vey::Allocator

namespace Vey::IO {

// A reference-counted handle to one data block.
class SharedPointer : public Vey::Allocator::VeyIOZoneObject {
public:
    SharedPointer(Vey::Allocator::ICoreAllocator* allocator, void* data, bool freeData);
    SharedPointer(const SharedPointer&) = delete;
    SharedPointer& operator=(const SharedPointer&) = delete;

    int AddRef() { return ++mRefCount; }
    // At 1 or below the data is freed (when the flag says so) and the record deleted.
    int Release();
    void* GetPointer() const { return mData; }
    Vey::Allocator::ICoreAllocator* GetAllocator() const { return mAllocator; }

private:
    ~SharedPointer() = default;

    Vey::Allocator::ICoreAllocator* mAllocator;
    void* mData;
    int32_t mRefCount = 0;
    bool mFreeData;
};

// A stream over a shared memory block. Fixed size unless made resizable.
class MemoryStream : public IStream {
public:
    static constexpr uint32_t kTypeMemoryStream = 0x347223d2;

    explicit MemoryStream(SharedPointer* sharedPointer = nullptr, size_type size = 0,
                          const char* allocationName = nullptr);
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    ~MemoryStream() override;

    // A stream placed in memory from the given allocator, returned to it on the last Release.
    static MemoryStream* Create(Vey::Allocator::ICoreAllocator* allocator,
                                const char* allocationName = nullptr);

    int AddRef() override;
    int Release() override;
    uint32_t GetType() const override { return kTypeMemoryStream; }
    uint32_t GetAccessFlags() const override { return kAccessFlagReadWrite; }
    int32_t GetState() const override { return 0; }
    bool Close() override;
    size_type GetSize() const override { return mSize; }
    bool SetSize(size_type size) override;
    size_type GetPosition(int mode = kPositionTypeBegin) const override;
    bool SetPosition(off_type offset, int mode = kPositionTypeBegin) override;
    size_type GetAvailable() const override { return mSize > mPosition ? mSize - mPosition : 0; }
    size_type Read(void* buffer, size_type count) override;
    bool Flush() override { return true; }
    bool Write(const void* buffer, size_type count) override;

    // Attaches data: in place, or copied into a new block (data null with a size makes an
    // uninitialised block). Nothing and 0 empties the stream. False when no block could be made.
    bool SetData(void* data, size_type size, bool useInPlace = false, bool freeOnRelease = true,
                 Vey::Allocator::ICoreAllocator* allocator = nullptr);
    void* GetData() const;
    SharedPointer* GetSharedPointer() const { return mSharedPointer; }
    size_type GetCapacity() const { return mCapacity; }

    void SetResizable(bool resizable) { mResizable = resizable; }
    bool GetResizable() const { return mResizable; }
    void SetResizeFactor(float factor) { mResizeFactor = factor; }
    void SetResizeIncrement(int32_t increment) { mResizeIncrement = increment; }

private:
    bool reallocate(size_type capacity);
    void releaseBlock();

    SharedPointer* mSharedPointer = nullptr;
    Vey::Allocator::ICoreAllocator* mDataAllocator = nullptr;
    Vey::Allocator::ICoreAllocator* mAllocator = nullptr;
    const char* mName = nullptr;
    int mRefCount = 0;
    size_type mSize = 0;
    size_type mCapacity = 0;
    size_type mPosition = 0;
    bool mResizable = false;
    float mResizeFactor = 1.5f;
    int32_t mResizeIncrement = 0;
};

} // namespace Vey::IO
