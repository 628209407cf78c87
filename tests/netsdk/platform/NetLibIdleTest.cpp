/*
 * Tests the background idle thread, thread creation, the tick source and the simple random
 * sequence. Idle callbacks run on the library's thread and report through atomic counters, which
 * the test thread polls with WaitFor. Each idle test starts the library, adds entries, deletes
 * them, syncs and then shuts down; the sync has to come before the final counts are read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "netsdk/platform/netlib.h"

namespace {
std::atomic<int> g_selfCount{0}, g_aCount{0}, g_bCount{0};

// Deletes its own entry while the idle pass is running it, so the list changes under the loop that
// walks it. Function and argument together identify the entry.
void SelfDeleting(void* argument) {
    ++g_selfCount;
    NetLibIdleDel(SelfDeleting, argument);
}

void CountA(void*) {
    ++g_aCount;
}

void CountB(void*) {
    ++g_bCount;
}

// Polls up to 300 times at 10 ms, about three seconds, and then checks a last time. A timeout
// returns false instead of hanging the test.
bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 300; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

uint32_t g_fakeTick = 0;
uint32_t FakeTick(void) {
    return g_fakeTick;
}
} // namespace

TEST(NetLibIdle, ThreadRunsCallbacksAndCompactsDeletedEntries) {
    NetLibStartup(0, 0);
    // Startup may return before the thread is running, so wait for its state first.
    ASSERT_TRUE(WaitFor([] { return NetLibIdleThreadState() == 1; }));
    NetLibIdleAdd(nullptr, nullptr);
    NetLibIdleAdd(SelfDeleting, &g_selfCount);
    NetLibIdleAdd(CountA, nullptr);
    NetLibIdleAdd(CountB, nullptr);
    ASSERT_TRUE(WaitFor([] { return g_aCount >= 4 && g_bCount >= 4; }));
    NetLibIdleDel(CountA, nullptr);
    NetLibIdleDel(CountB, nullptr);
    // A callback may still be under way after the deletes; without this wait the counters could
    // rise after they are copied below.
    NetLibIdleSync();
    int a = g_aCount, b = g_bCount;
    EXPECT_EQ(g_selfCount.load(), 1);
    // the entry moved into the freed slot is still run in that pass
    EXPECT_LE(std::abs(a - b), 1);
    // Leaves time for further passes, in which an entry that was not really deleted would raise
    // its counter.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(g_aCount.load(), a);
    EXPECT_EQ(g_bCount.load(), b);
    NetLibShutdown();
    EXPECT_EQ(NetLibIdleThreadState(), 0);
}

TEST(NetLibIdle, FullListRefusesEntries) {
    NetLibStartup(0, 0);
    // Four counters more than the list can hold. Static storage lets the captureless lambda below
    // reach them.
    static std::atomic<int> counts[NETLIB_IDLE_MAX + 4];
    auto callback = [](void* argument) { ++*static_cast<std::atomic<int>*>(argument); };
    for (auto& count : counts) {
        NetLibIdleAdd(callback, &count);
    }
    // The last accepted entry has to run, which needs a list that was empty at the start. Entries
    // left behind by an earlier test would make this time out.
    ASSERT_TRUE(WaitFor([] { return counts[NETLIB_IDLE_MAX - 1] >= 1; }));
    // This also deletes the four entries that were refused, which must do no harm.
    for (auto& count : counts) {
        NetLibIdleDel(callback, &count);
    }
    NetLibIdleSync();
    for (int i = NETLIB_IDLE_MAX; i < NETLIB_IDLE_MAX + 4; ++i) {
        EXPECT_EQ(counts[i].load(), 0);
    }
    NetLibShutdown();
}

TEST(NetLibThread, CreateRunsFunctionOnNewThread) {
    // The thread is never joined, so the flag must outlive the test body.
    static std::atomic<int> ran{0};
    NetLibThreadParamsT params = {0, 0, "TestThread", 1};
    ASSERT_EQ(NetLibThreadCreate([](void* argument) { *static_cast<std::atomic<int>*>(argument) = 7; }, &ran,
                                 &params),
              0);
    EXPECT_TRUE(WaitFor([] { return ran == 7; }));
}

TEST(NetLibTick, InjectableSourceAndRandomSequence) {
    g_fakeTick = 0xfffffff0u;
    NetLibTickSet(FakeTick);
    EXPECT_EQ(NetLibTick(), 0xfffffff0u);
    // The addition wraps past 32 bits: 0xfffffff0 + 0x20 = 0x10.
    g_fakeTick += 0x20;
    EXPECT_EQ(NetLibTick(), 0x10u);
    NetLibTickSet(nullptr);
    uint32_t t1 = NetLibTick();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Subtracting unsigned ticks first keeps the difference right across a wrap; 15 instead of 20
    // allows for a coarse clock.
    EXPECT_GE((int32_t)(NetLibTick() - t1), 15);
    uint64_t u1 = NetLibTickUsec();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(NetLibTickUsec() - u1, 4000u);

    // with a bound above every seed the draw is the seed itself
    uint32_t first = NetLibRandom(2796203u);
    // A zero bound must not advance the sequence, or the next draw would be two steps from first
    // instead of one.
    EXPECT_EQ(NetLibRandom(0), 0u);
    uint32_t second = NetLibRandom(2796203u);
    // The product cannot overflow: at most 2796202 * 125 = 349525250.
    EXPECT_EQ(second, (uint32_t)(first * 125u) % 2796203u);
}
