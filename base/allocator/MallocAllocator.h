#pragma once

#include "base/allocator/ICoreAllocator.h"

namespace vyx::foundation {

// Heap allocator with an 8-byte header before every block (distance to the heap block, tag).
class MallocAllocator : public Vey::Allocator::ICoreAllocator {
public:
    static constexpr uint32_t kHeaderTag = 0xa110ca11u;

    explicit MallocAllocator(const char* name = "");
    ~MallocAllocator() override = default;

    using ICoreAllocator::Alloc;
    [[nodiscard]] void* Alloc(uint64_t size, const char* name, uint32_t flags, uint32_t alignment,
                              uint32_t alignmentOffset) override;
    [[nodiscard]] void* Alloc(uint64_t size, const char* name, uint32_t flags) override;
    void Free(void* block, uint64_t size) override;

    const char* GetName() const { return mName; }

    // Bytes taken from the C heap for one request; 0 when the request cannot be met.
    static uint64_t RequestSize(uint64_t size, uint32_t alignment, uint32_t alignmentOffset);
    static uint32_t RoundAlignment(uint32_t alignment);

private:
    const char* mName;
};

} // namespace vyx::foundation
