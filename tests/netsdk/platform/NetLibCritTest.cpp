/*
 * Exercises tagged allocation and the recursive lock. The memory test asks for the group values
 * first and passes them to the later alloc and free calls. The lock tests probe from a second
 * thread, because the holding thread would get in again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "netsdk/platform/netlib.h"

TEST(NetLibMem, AllocReturnsNullForNonPositiveSizes) {
    uint32_t groupId = 0;
    // Non-null at the start, so the nullptr check below proves that the query wrote it.
    void* groupData = &groupId;
    NetLibMemGroupQuery(&groupId, &groupData);
    EXPECT_EQ(groupId, 0x64666c74u);
    EXPECT_EQ(groupData, nullptr);
    EXPECT_EQ(NetLibMemAlloc(0, NETLIB_MEMTAG_SOCKET, groupId, groupData), nullptr);
    EXPECT_EQ(NetLibMemAlloc(-5, NETLIB_MEMTAG_SOCKET, groupId, groupData), nullptr);
    void* block = NetLibMemAlloc(64, NETLIB_MEMTAG_SOCKET, groupId, groupData);
    ASSERT_NE(block, nullptr);
    NetLibMemClear(block, 64);
    NetLibMemFree(block, NETLIB_MEMTAG_SOCKET, groupId, groupData);
    NetLibMemFree(nullptr, NETLIB_MEMTAG_SOCKET, groupId, groupData);
}

TEST(NetLibCrit, RecursiveAndTryFromOtherThread) {
    NetLibCritT crit = nullptr;
    ASSERT_EQ(NetLibCritInit(&crit, "test-crit"), 0);
    ASSERT_NE(crit, nullptr);
    NetLibCritEnter(crit);
    NetLibCritEnter(crit);
    EXPECT_EQ(NetLibCritTry(crit), 1);
    // Two enters and the successful try make three holds; this leave still keeps two, so the other
    // thread must get 0.
    NetLibCritLeave(crit);
    std::atomic<int> otherResult{-1};
    std::thread([&] { otherResult = NetLibCritTry(crit); }).join();
    EXPECT_EQ(otherResult.load(), 0);
    NetLibCritLeave(crit);
    NetLibCritLeave(crit);
    std::thread([&] {
        otherResult = NetLibCritTry(crit);
        // The thread that took the lock must release it before it ends, so that the kill below
        // finds it free.
        if (otherResult == 1) {
            NetLibCritLeave(crit);
        }
    }).join();
    EXPECT_EQ(otherResult.load(), 1);
    NetLibCritKill(&crit);
    EXPECT_EQ(crit, nullptr);
}

TEST(NetLibCrit, NullHandleIsTheGlobalSection) {
    NetLibCritEnter(nullptr);
    std::atomic<int> otherResult{-1};
    std::thread([&] { otherResult = NetLibCritTry(nullptr); }).join();
    EXPECT_EQ(otherResult.load(), 0);
    NetLibCritLeave(nullptr);
}
