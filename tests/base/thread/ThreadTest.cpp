/*
 * Covers the life of one thread from Begin to its exit value, its ids and names while it runs, and
 * an early end through EndCurrentThread. A probe thread records what it sees about itself, opens
 * one latch to publish it and stays on a second one, so the test can compare both views while the
 * thread is still running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ThreadTestSupport.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadInternal.h"
#include "base/thread/ThreadPlatform.h"

namespace {

using namespace Vey::Thread;
using namespace Vey::Thread::TestSupport;

// A one-shot latch with a bounded wait.
class Latch {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> hold(mMutex);
            mOpen = true;
        }
        mChanged.notify_all();
    }
    // Returns false when the time runs out with the latch still closed, so a test can assert on
    // it.
    bool Wait(int ms = 10000) {
        std::unique_lock<std::mutex> hold(mMutex);
        return mChanged.wait_for(hold, std::chrono::milliseconds(ms), [this] { return mOpen; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
};

intptr_t ReturnContext(void* context) {
    return reinterpret_cast<intptr_t>(context);
}

struct Probe {
    Latch started;
    Latch release;
    ThreadId seenId = nullptr;
    SysThreadId seenSysId = 0;
    char osName[32] = {};
};

intptr_t ProbeThread(void* context) {
    auto* probe = static_cast<Probe*>(context);
    probe->seenId = GetThreadId();
    probe->seenSysId = GetSysThreadId();
    pthread_getname_np(pthread_self(), probe->osName, sizeof(probe->osName));
    // Opened only after the fields above are written: the latch's mutex orders them before the
    // test's reads.
    probe->started.Open();
    probe->release.Wait();
    return 7;
}

TEST(Thread, BeginRunsTheFunctionAndReportsItsResult) {
    Thread thread;
    EXPECT_EQ(thread.GetStatus(), kThreadStatusNone);
    const ThreadId id = thread.Begin(ReturnContext, reinterpret_cast<void*>(intptr_t(42)));
    ASSERT_NE(id, nullptr);
    intptr_t exitValue = 0;
    EXPECT_EQ(thread.WaitForEnd(In(10000), &exitValue), kThreadStatusEnded);
    EXPECT_EQ(exitValue, 42);
    // Cleared so that the 42 below must come from GetStatus and not from the wait before it.
    exitValue = 0;
    EXPECT_EQ(thread.GetStatus(&exitValue), kThreadStatusEnded);
    EXPECT_EQ(exitValue, 42);
    // A second wait on an ended thread returns at once.
    EXPECT_EQ(thread.WaitForEnd(kTimeoutForever), kThreadStatusEnded);
}

TEST(Thread, IdsNamesAndStatusWhileRunning) {
    Probe probe;
    ThreadParameters params;
    params.name = "probe-thread-with-a-long-name";
    Thread thread;
    const ThreadId id = thread.Begin(ProbeThread, &probe, &params);
    ASSERT_NE(id, nullptr);
    ASSERT_TRUE(probe.started.Wait());
    EXPECT_EQ(probe.seenId, id);
    EXPECT_EQ(GetSysThreadId(id), probe.seenSysId);
    EXPECT_NE(GetThreadId(), id);
    EXPECT_STREQ(probe.osName, "probe-thread-wi"); // the system keeps 15 bytes
    char name[64];
    CopyThreadName(thread.GetRecord(), name, sizeof(name));
    EXPECT_STREQ(name, "probe-thread-with-a-long-name");
    EXPECT_EQ(thread.GetStatus(), kThreadStatusRunning);
    // Does not block: the thread is held on release, so the wait must report it as still running.
    EXPECT_EQ(thread.WaitForEnd(kTimeoutNone), kThreadStatusRunning);
    probe.release.Open();
    intptr_t exitValue = 0;
    EXPECT_EQ(thread.WaitForEnd(kTimeoutForever, &exitValue), kThreadStatusEnded);
    EXPECT_EQ(exitValue, 7);
}

intptr_t EndEarly(void*) {
    // Does not return, so the function needs no return statement.
    EndCurrentThread(99);
}

TEST(Thread, EndCurrentThreadEndsWithItsValue) {
    Thread thread;
    ASSERT_NE(thread.Begin(EndEarly), nullptr);
    intptr_t exitValue = 0;
    EXPECT_EQ(thread.WaitForEnd(In(10000), &exitValue), kThreadStatusEnded);
    EXPECT_EQ(exitValue, 99);
}

} // namespace
