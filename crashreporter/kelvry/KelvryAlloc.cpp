/*
 * Holds one byte block from an allocator and gives it back on release, destruction or move
 * assignment.
 */
#include "crashreporter/kelvry/KelvryAlloc.h"

namespace Vey::Kelvry {

AllocBlock::AllocBlock(Vey::Allocator::ICoreAllocator* allocator, uint32_t size, const char* name)
    : mAllocator(allocator), mSize(size) {
    if (allocator != nullptr && size != 0) {
        mData = static_cast<char*>(allocator->Alloc(size, name, 0));
    }
}

AllocBlock& AllocBlock::operator=(AllocBlock&& other) noexcept {
    if (this != &other) {
        // The old block has to go back before mAllocator is overwritten, since the two objects may
        // use different allocators.
        release();
        mAllocator = other.mAllocator;
        mSize = other.mSize;
        mData = other.mData;
        other.mData = nullptr;
        other.mSize = 0;
    }
    return *this;
}

void AllocBlock::release() {
    if (mData != nullptr) {
        mAllocator->Free(mData, 0);
        mData = nullptr;
    }
    mSize = 0;
}

} // namespace Vey::Kelvry
