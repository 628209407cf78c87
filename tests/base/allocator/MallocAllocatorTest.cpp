/*
 * Checks the arithmetic and the block layout of a malloc-based allocator. Requests are enlarged to
 * make room for alignment and an 8-byte header, which the tests read back from just below the
 * returned pointer. The last test covers the process-wide default allocator, which has to be null
 * when it starts and is cleared again at its end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "base/allocator/MallocAllocator.h"

namespace {

using vyx::foundation::MallocAllocator;

// The header lies 8 bytes below the pointer rounded down to 4. A block at 0x100B, as alignment 16
// with offset 5 can give, rounds to 0x1008 and has its header at 0x1000.
uint32_t readHeader(void* block, int field) {
    const uintptr_t header = (reinterpret_cast<uintptr_t>(block) & ~uintptr_t(3)) - 8;
    uint32_t value = 0;
    std::memcpy(&value, reinterpret_cast<const void*>(header + 4 * field), 4);
    return value;
}

TEST(MallocAllocator, RoundsAlignmentUpToPowerOfTwo) {
    const uint32_t cases[][2] = {{1, 1}, {2, 2}, {3, 4}, {8, 8}, {24, 32}, {64, 64}, {65, 128}};
    for (const auto& c : cases) {
        EXPECT_EQ(MallocAllocator::RoundAlignment(c[0]), c[1]) << c[0];
    }
}

TEST(MallocAllocator, RequestSizes) {
    // Alignments up to 8 add just the header: 10 + 8 = 18. Larger ones add the alignment instead:
    // 10 + 64 = 74.
    EXPECT_EQ(MallocAllocator::RequestSize(10, 1, 0), 18u);
    EXPECT_EQ(MallocAllocator::RequestSize(10, 8, 0), 18u);
    EXPECT_EQ(MallocAllocator::RequestSize(10, 64, 0), 74u);
    EXPECT_EQ(MallocAllocator::RequestSize(10, 16, 4), 10u + 16 + 0 + 8);
    // The 3 fills the offset 5 up to 8, a multiple of 4; offset 4 needs none.
    EXPECT_EQ(MallocAllocator::RequestSize(10, 16, 5), 10u + 16 + 3 + 8);
    // Adding 8 would wrap around to 4, so 0 reports the overflow.
    EXPECT_EQ(MallocAllocator::RequestSize(UINT64_MAX - 3, 8, 0), 0u);
}

TEST(MallocAllocator, AlignsAndTagsBlocks) {
    MallocAllocator allocator("default");
    EXPECT_STREQ(allocator.GetName(), "default");
    struct Case {
        uint32_t alignment;
        uint32_t offset;
    };
    const Case cases[] = {{1, 0}, {8, 0}, {16, 0}, {24, 0}, {64, 0}, {4096, 0}, {16, 4}, {16, 5}, {64, 13}};
    for (const Case& c : cases) {
        for (uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(10), uint64_t(1000)}) {
            void* p = allocator.Alloc(size, "test", 0, c.alignment, c.offset);
            ASSERT_NE(p, nullptr);
            const uintptr_t a = MallocAllocator::RoundAlignment(c.alignment);
            // The address at the offset is aligned, not the block itself.
            EXPECT_EQ((reinterpret_cast<uintptr_t>(p) + c.offset) % a, 0u) << c.alignment << "/" << c.offset;
            EXPECT_EQ(readHeader(p, 1), MallocAllocator::kHeaderTag);
            std::memset(p, 0xab, size); // the whole block is usable (ASan checks the bounds)
            allocator.Free(p, size);
        }
    }
}

TEST(MallocAllocator, UnalignedFormIsEightAlignedAndNullFreeIsNoop) {
    MallocAllocator allocator(nullptr);
    EXPECT_STREQ(allocator.GetName(), "");
    void* p = allocator.Alloc(10, nullptr, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_EQ(readHeader(p, 0), 0u); // header sits at the heap block's start
    allocator.Free(p, 0);
    allocator.Free(nullptr, 0);
    Vey::Allocator::AllocParams params{"named"};
    void* q = allocator.AllocWithParams(32, &params, 0, 32, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 32, 0u);
    allocator.Free(q, 32);
}

TEST(MallocAllocator, DefaultAllocatorIsPublishedAndCleared) {
    MallocAllocator allocator("default");
    EXPECT_EQ(Vey::Allocator::GetDefaultAllocator(), nullptr);
    Vey::Allocator::SetDefaultAllocator(&allocator);
    EXPECT_EQ(Vey::Allocator::GetDefaultAllocator(), &allocator);
    // Cleared before the local allocator goes out of scope.
    Vey::Allocator::SetDefaultAllocator(nullptr);
    EXPECT_EQ(Vey::Allocator::GetDefaultAllocator(), nullptr);
}

} // namespace
