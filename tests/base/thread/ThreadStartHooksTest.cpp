/*
 * Checks that start hooks run on a new thread before its own function, that other threads run them
 * by calling RunThreadStartHooks, and that the list has a fixed size. Each hook counts its runs in
 * thread-local storage, and reportRuns packs the counts into one number for the starter to read.
 * The hook list is shared by the tests, so each removes what it added.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/thread/Thread.h"
#include "base/thread/ThreadStartHooks.h"

namespace {

using namespace Vey::Thread;

thread_local int tHookRuns[kMaxThreadStartHooks + 1] = {};
std::atomic<int> gSeenByThread{-1};

// Each N makes a function with its own address, so the list can tell the hooks apart.
template <int N>
void countingHook() {
    ++tHookRuns[N];
}

// What the hooks had done on this thread by the time its own function started.
intptr_t reportRuns(void*) {
    // One decimal digit per hook: 110 means hooks 0 and 1 ran once each and hook 2 did not.
    gSeenByThread.store(tHookRuns[0] * 100 + tHookRuns[1] * 10 + tHookRuns[2]);
    return 0;
}

// -2 stands for a failed start or wait, -1 for a function that never stored its counts.
int runOnBeginThread() {
    gSeenByThread.store(-1);
    Thread thread;
    if (thread.Begin(reportRuns) == kThreadIdInvalid || thread.WaitForEnd(GetThreadTime() + 10000) != 2) {
        return -2;
    }
    return gSeenByThread.load();
}

TEST(ThreadStartHooks, RunOnceEachBeforeTheThreadFunctionOfBegunThreads) {
    EXPECT_EQ(runOnBeginThread(), 0);
    ASSERT_TRUE(AddThreadStartHook(countingHook<0>));
    ASSERT_TRUE(AddThreadStartHook(countingHook<1>));
    ASSERT_TRUE(AddThreadStartHook(countingHook<0>)); // kept once
    EXPECT_EQ(runOnBeginThread(), 110);
    EXPECT_EQ(tHookRuns[0], 0) << "hooks run on the new thread, not the starter";

    RemoveThreadStartHook(countingHook<0>);
    EXPECT_EQ(runOnBeginThread(), 10);
    RemoveThreadStartHook(countingHook<1>);
    EXPECT_EQ(runOnBeginThread(), 0);
}

TEST(ThreadStartHooks, OtherThreadsRunThemByCall) {
    ASSERT_TRUE(AddThreadStartHook(countingHook<2>));
    int runs = -1;
    std::thread([&runs] {
        RunThreadStartHooks();
        runs = tHookRuns[2];
    }).join();
    RemoveThreadStartHook(countingHook<2>);
    EXPECT_EQ(runs, 1);
}

TEST(ThreadStartHooks, FullListRefusesAndFreedSlotsAreReused) {
    EXPECT_FALSE(AddThreadStartHook(nullptr));
    const ThreadStartHook fillers[] = {countingHook<0>, countingHook<1>, countingHook<2>,
                                       countingHook<3>, countingHook<4>, countingHook<5>,
                                       countingHook<6>, countingHook<7>, countingHook<8>};
    static_assert(sizeof(fillers) / sizeof(fillers[0]) == kMaxThreadStartHooks + 1);
    for (int i = 0; i < kMaxThreadStartHooks; ++i) {
        ASSERT_TRUE(AddThreadStartHook(fillers[i])) << i;
    }
    EXPECT_FALSE(AddThreadStartHook(fillers[kMaxThreadStartHooks]));
    RemoveThreadStartHook(fillers[3]);
    // The slot freed by filler 3 takes the ninth hook; hooks 0 to 2 are still in, hence 111 below.
    EXPECT_TRUE(AddThreadStartHook(fillers[kMaxThreadStartHooks]));
    EXPECT_EQ(runOnBeginThread(), 111);
    for (const ThreadStartHook hook : fillers) {
        RemoveThreadStartHook(hook);
    }
    EXPECT_EQ(runOnBeginThread(), 0);
}

} // namespace
