/*
 * Places aligned blocks inside larger C heap blocks and holds the process-wide default allocator
 * pointer. Alloc asks malloc for the size RequestSize works out, then stores the distance back to
 * the heap pointer in a header just before the block. Free reads that distance to recover the
 * pointer malloc returned. Both locate the header with headerAddress, so its formula has to stay
 * common to them.
 */
#include "base/allocator/MallocAllocator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace Vey::Allocator {

namespace {
std::atomic<ICoreAllocator*> gDefaultAllocator{nullptr};
}

ICoreAllocator* GetDefaultAllocator() {
    // Pairs with the release store in SetDefaultAllocator: a thread that gets the pointer also
    // sees the object as it stood when published.
    return gDefaultAllocator.load(std::memory_order_acquire);
}

void SetDefaultAllocator(ICoreAllocator* allocator) {
    gDefaultAllocator.store(allocator, std::memory_order_release);
}

} // namespace Vey::Allocator

namespace vyx::foundation {

namespace {

uintptr_t headerAddress(uintptr_t block) {
    // Rounding down to 4 keeps the header aligned when an offset leaves the block off a multiple
    // of 4: block 0x100e has its header at 0x1004.
    return (block & ~uintptr_t(3)) - 8;
}

} // namespace

MallocAllocator::MallocAllocator(const char* name) : mName(name != nullptr ? name : "") {}

uint32_t MallocAllocator::RoundAlignment(uint32_t alignment) {
    if (alignment == 0) {
        // Not a valid argument; the heap's natural alignment is the safe reading.
        return 8;
    }
    // Spreads the top set bit of alignment - 1 downwards, so adding 1 gives the next power of two:
    // 24 becomes 23, 31, then 32. Above 2^31 the sum wraps to 0, which RequestSize turns into a
    // refusal.
    uint32_t a = alignment - 1;
    a |= a >> 16;
    a |= a >> 8;
    a |= a >> 4;
    a |= a >> 2;
    a |= a >> 1;
    return a + 1;
}

uint64_t MallocAllocator::RequestSize(uint64_t size, uint32_t alignment, uint32_t alignmentOffset) {
    const uint64_t a = RoundAlignment(alignment);
    if (a == 0) {
        return 0; // alignment above 2^31
    }
    const uint64_t o = alignmentOffset;
    uint64_t extra;
    if (o == 0) {
        extra = (a + 7) & ~(a - 1);
    } else {
        extra = (a > 4 ? a : 4) + (((o + 3) & ~uint64_t(3)) - o) + 8;
    }
    if (size > UINT64_MAX - extra) {
        return 0;
    }
    return size + extra;
}

void* MallocAllocator::Alloc(uint64_t size, const char*, uint32_t, uint32_t alignment,
                             uint32_t alignmentOffset) {
    const uint64_t request = RequestSize(size, alignment, alignmentOffset);
    if (request == 0 || request > SIZE_MAX) {
        return nullptr;
    }
    void* heap = std::malloc(static_cast<size_t>(request));
    if (heap == nullptr) {
        return nullptr;
    }
    const uintptr_t a = RoundAlignment(alignment);
    const uintptr_t o = alignmentOffset;
    const uintptr_t base = reinterpret_cast<uintptr_t>(heap);
    const uintptr_t start = base + 8 + ((o + 3) & ~uintptr_t(3));
    // It is block + offset that gets aligned, not the block. With alignment 16, offset 4 and base
    // 0x1000, start is 0x100c and rounds to 0x1010; the block is 0x100c, its header 0x1004, the
    // stored distance 4.
    const uintptr_t block = ((start + a - 1) & ~(a - 1)) - o;
    const uintptr_t header = headerAddress(block);
    const uint32_t fields[2] = {static_cast<uint32_t>(header - base), kHeaderTag};
    std::memcpy(reinterpret_cast<void*>(header), fields, sizeof(fields));
    return reinterpret_cast<void*>(block);
}

void* MallocAllocator::Alloc(uint64_t size, const char* name, uint32_t flags) {
    return Alloc(size, name, flags, 8, 0);
}

void MallocAllocator::Free(void* block, uint64_t) {
    if (block == nullptr) {
        return;
    }
    const uintptr_t header = headerAddress(reinterpret_cast<uintptr_t>(block));
    uint32_t distance = 0;
    std::memcpy(&distance, reinterpret_cast<const void*>(header), sizeof(distance));
    std::free(reinterpret_cast<void*>(header - distance));
}

} // namespace vyx::foundation
