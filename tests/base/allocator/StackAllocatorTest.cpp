// The block allocator: top movement, growth, rolling back and releasing (under ASan a released
// block touched again or never freed fails the run).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/allocator/StackAllocator.h"

namespace {

using Vey::Allocator::StackAllocator;

// Core functions that record what was asked and what was released.
struct CoreLog {
    std::vector<uint64_t> requests;
    std::vector<void*> blocks;
    std::vector<void*> freed;
    bool refuse = false;
};

void* logAlloc(uint64_t requested, uint64_t* actual, void* user) {
    auto* log = static_cast<CoreLog*>(user);
    log->requests.push_back(requested);
    if (log->refuse) {
        return nullptr;
    }
    void* block = std::malloc(requested);
    *actual = requested;
    log->blocks.push_back(block);
    return block;
}

void logFree(void* block, void* user) {
    static_cast<CoreLog*>(user)->freed.push_back(block);
    std::free(block);
}

uintptr_t at(void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

TEST(StackAllocator, TopMovesInStepsOfEight) {
    CoreLog log;
    StackAllocator allocator;
    ASSERT_NE(allocator.Init(nullptr, 0, logAlloc, logFree, &log), 0u);
    ASSERT_EQ(log.requests, std::vector<uint64_t>{8192});
    void* a = allocator.Malloc(1);
    void* b = allocator.Malloc(8);
    void* c = allocator.Malloc(9);
    void* d = allocator.Malloc(0);
    EXPECT_EQ(at(a) % 8, 0u);
    EXPECT_EQ(at(a), at(log.blocks[0]) + 16);
    EXPECT_EQ(at(b) - at(a), 8u);
    EXPECT_EQ(at(c) - at(b), 8u);
    EXPECT_EQ(at(d) - at(c), 16u);
    std::memset(a, 0xAB, 8);
    std::memset(c, 0xCD, 16);
}

TEST(StackAllocator, GrowsWhenTheReserveIsReached) {
    CoreLog log;
    StackAllocator allocator;
    ASSERT_NE(allocator.Init(nullptr, 65536, logAlloc, logFree, &log), 0u);
    const uintptr_t first = at(log.blocks[0]);
    const uintptr_t end = first + 65536;
    std::vector<void*> names;
    for (;;) {
        void* p = allocator.Malloc(256);
        ASSERT_NE(p, nullptr);
        if (log.blocks.size() > 1) {
            // The first allocation that did not fit opened a new block at its usable start.
            EXPECT_EQ(at(p), at(log.blocks[1]) + 16);
            EXPECT_EQ(log.requests[1], 8192u);
            break;
        }
        EXPECT_GE(end - at(p), 256u + 48u);
        std::memset(p, 'x', 256);
        names.push_back(p);
    }
    EXPECT_LT(end - (at(names.back()) + 256), 256u + 48u);
    // A large request sizes the block for itself plus the slack.
    void* big = allocator.Malloc(100000);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(log.requests.back(), 100000u + 4104u);
    std::memset(big, 0, 100000);
}

TEST(StackAllocator, FreeToReleasesNewerBlocksNewestFirst) {
    CoreLog log;
    StackAllocator allocator;
    ASSERT_NE(allocator.Init(nullptr, 65536, logAlloc, logFree, &log), 0u);
    ASSERT_NE(allocator.Malloc(64), nullptr);
    void* mark = allocator.Malloc(16);
    ASSERT_NE(mark, nullptr);
    while (log.blocks.size() < 4) {
        ASSERT_NE(allocator.Malloc(5000), nullptr);
    }
    allocator.FreeTo(mark);
    EXPECT_EQ(log.freed, (std::vector<void*>{log.blocks[3], log.blocks[2], log.blocks[1]}));
    EXPECT_EQ(allocator.Malloc(16), mark);
    // Null releases everything; again on an empty allocator does nothing.
    allocator.FreeTo(nullptr);
    EXPECT_EQ(log.freed.size(), 4u);
    EXPECT_TRUE(allocator.Empty());
    allocator.Reset();
    EXPECT_EQ(log.freed.size(), 4u);
    // After a reset the core functions stay: the next allocation opens a block.
    void* again = allocator.Malloc(10);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(log.blocks.size(), 5u);
    EXPECT_EQ(log.requests.back(), 8192u);
}

TEST(StackAllocator, AddCoreBlockRules) {
    CoreLog log;
    StackAllocator allocator;
    EXPECT_NE(allocator.AddCoreBlock(nullptr, 10, logAlloc, logFree, &log), 0u);
    EXPECT_EQ(log.requests, std::vector<uint64_t>{24});
    // A second call changes neither the block nor the functions nor the user data.
    CoreLog other;
    EXPECT_EQ(allocator.AddCoreBlock(nullptr, 4096, logAlloc, logFree, &other), 4096u);
    EXPECT_TRUE(other.requests.empty());
    ASSERT_NE(allocator.Malloc(100), nullptr);
    EXPECT_EQ(log.requests.size(), 2u);
    EXPECT_TRUE(other.requests.empty());
}

TEST(StackAllocator, RefusedBlocksLeaveTheAllocatorAsItWas) {
    CoreLog log;
    log.refuse = true;
    StackAllocator allocator;
    EXPECT_EQ(allocator.Init(nullptr, 0, logAlloc, logFree, &log), 0u);
    EXPECT_TRUE(allocator.Empty());
    EXPECT_EQ(allocator.Malloc(8), nullptr);
    log.refuse = false;
    ASSERT_NE(allocator.Malloc(8), nullptr);
    void* top = allocator.Malloc(8);
    log.refuse = true;
    EXPECT_EQ(allocator.Malloc(100000), nullptr);
    EXPECT_EQ(allocator.Malloc(~uint64_t(0) - 3), nullptr);
    log.refuse = false;
    EXPECT_EQ(at(allocator.Malloc(8)), at(top) + 8);
}

TEST(StackAllocator, CallersBlockIsNeverFreed) {
    alignas(8) static unsigned char storage[1024];
    CoreLog log;
    {
        StackAllocator allocator;
        EXPECT_EQ(allocator.Init(storage, sizeof(storage), logAlloc, logFree, &log), at(storage) + 16);
        void* first = allocator.Malloc(100);
        EXPECT_EQ(at(first), at(storage) + 16);
        ASSERT_NE(allocator.Malloc(2000), nullptr);
        EXPECT_EQ(log.blocks.size(), 1u);
    }
    EXPECT_EQ(log.freed, std::vector<void*>{log.blocks[0]});
}

} // namespace
