#include "base/io/IoAllocator.h"

#include <atomic>

namespace VeyIO {

namespace {
// Atomic only so that concurrent first users do not race; every filler writes the same value.
std::atomic<Vey::Allocator::ICoreAllocator*> gAllocator{nullptr};
} // namespace

Vey::Allocator::ICoreAllocator* GetAllocator() {
    Vey::Allocator::ICoreAllocator* allocator = gAllocator.load(std::memory_order_acquire);
    if (allocator == nullptr) {
        allocator = Vey::Allocator::GetDefaultAllocator();
        if (allocator != nullptr) {
            gAllocator.store(allocator, std::memory_order_release);
        }
    }
    return allocator;
}

namespace detail {
void ResetAllocatorCacheForTest() {
    gAllocator.store(nullptr, std::memory_order_release);
}
} // namespace detail

} // namespace VeyIO
