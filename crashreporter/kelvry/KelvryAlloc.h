#pragma once

// Named allocations from the configuration's allocator, owned through std::unique_ptr.

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "base/allocator/ICoreAllocator.h"

namespace Vey::Kelvry {

template <class T>
struct AllocatorDelete {
    AllocatorDelete() = default;
    explicit AllocatorDelete(Vey::Allocator::ICoreAllocator* owner) : allocator(owner) {}
    // A derived object released through its base (single inheritance, virtual destructor).
    template <class U>
    AllocatorDelete(const AllocatorDelete<U>& other) : allocator(other.allocator) {}

    Vey::Allocator::ICoreAllocator* allocator = nullptr;
    void operator()(T* object) const {
        if (object != nullptr) {
            object->~T();
            allocator->Free(object, 0);
        }
    }
};

template <class T>
using AllocPtr = std::unique_ptr<T, AllocatorDelete<T>>;

// Null when the allocator is missing or refuses the block.
template <class T, class... Args>
AllocPtr<T> AllocNew(Vey::Allocator::ICoreAllocator* allocator, const char* name, Args&&... args) {
    if (allocator == nullptr) {
        return AllocPtr<T>(nullptr, AllocatorDelete<T>{allocator});
    }
    void* block = allocator->Alloc(sizeof(T), name, 0, alignof(T), 0);
    if (block == nullptr) {
        return AllocPtr<T>(nullptr, AllocatorDelete<T>{allocator});
    }
    return AllocPtr<T>(new (block) T(std::forward<Args>(args)...), AllocatorDelete<T>{allocator});
}

// A byte block from the allocator, released on destruction.
class AllocBlock {
public:
    AllocBlock() = default;
    AllocBlock(Vey::Allocator::ICoreAllocator* allocator, uint32_t size, const char* name);
    ~AllocBlock() { release(); }
    AllocBlock(AllocBlock&& other) noexcept { *this = std::move(other); }
    AllocBlock& operator=(AllocBlock&& other) noexcept;
    AllocBlock(const AllocBlock&) = delete;
    AllocBlock& operator=(const AllocBlock&) = delete;

    void release();
    char* data() const { return mData; }
    uint32_t size() const { return mData != nullptr ? mSize : 0; }

private:
    Vey::Allocator::ICoreAllocator* mAllocator = nullptr;
    uint32_t mSize = 0;
    char* mData = nullptr;
};

// The block that carries a finished assert document from the generator through the pending ring to
// the uploader. A failed allocation leaves it empty; its users then write and post nothing.
class RawBuffer {
public:
    RawBuffer(Vey::Allocator::ICoreAllocator* allocator, uint32_t size)
        : mBlock(size != 0 ? allocator : nullptr, size, "Vey::Kelvry::RawBuffer") {}
    void release() { mBlock.release(); }
    char* data() const { return mBlock.data(); }
    uint32_t size() const { return mBlock.size(); }

private:
    AllocBlock mBlock;
};

} // namespace Vey::Kelvry
