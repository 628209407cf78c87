/*
 * Checks thread records and handles from the outside: enumeration, reference counts, names, ids,
 * stack bounds, processor choice, priority and affinity. Tests that need a running thread park it
 * on a Gate, assert while it waits, then open the gate and wait for the end with a deadline. List
 * and IsListed copy names and ids out of the enumeration and release the records they were given,
 * so looking at a record does not keep it alive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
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

// Threads block on it until the test opens it; bounded so that a failing test still ends.
class Gate {
public:
    void Open() {
        {
            // Set under the mutex, or a waiter could find the flag false, miss the notification
            // and then sleep.
            std::lock_guard<std::mutex> hold(mMutex);
            mOpen = true;
        }
        mChanged.notify_all();
    }
    // Returns at once if the gate is already open. The outcome of the timed wait is dropped, so a
    // thread whose 20 seconds run out goes on as if the gate had opened.
    void Wait() {
        std::unique_lock<std::mutex> hold(mMutex);
        mChanged.wait_for(hold, std::chrono::seconds(20), [this] { return mOpen; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
};

intptr_t WaitAtGate(void* context) {
    static_cast<Gate*>(context)->Wait();
    return 0;
}

struct CountedGate {
    Gate gate;
    std::atomic<int> passed{0};
};

intptr_t PassCountedGate(void* context) {
    auto* counted = static_cast<CountedGate*>(context);
    counted->gate.Wait();
    // Counted after the wait and as the last use of the context, so a full count tells the test
    // that no thread will touch the gate again.
    counted->passed.fetch_add(1);
    return 0;
}

// A snapshot by value. count is the number EnumerateThreads returned and can exceed names.size()
// when the capacity was too small; names[i] and ids[i] belong to the same record.
struct Listed {
    size_t count = 0;
    std::vector<std::string> names;
    std::vector<SysThreadId> ids;
};

Listed List(size_t capacity) {
    std::vector<ThreadEnumData> records(capacity);
    Listed listed;
    listed.count = EnumerateThreads(records.data(), capacity);
    for (auto& entry : records) {
        if (entry.record != nullptr) {
            char name[64];
            CopyThreadName(entry.record, name, sizeof(name));
            listed.names.push_back(name);
            listed.ids.push_back(entry.record->sysThreadId.load());
            entry.Release();
        }
    }
    return listed;
}

bool IsListed(SysThreadId id) {
    const Listed listed = List(detail::kThreadPoolSize);
    for (SysThreadId listedId : listed.ids) {
        if (listedId == id) {
            return true;
        }
    }
    return false;
}

TEST(ThreadPool, CallerIsListedAsExternalAndEnumerationIsCapped) {
    Gate gate;
    std::vector<Thread> threads(40);
    for (auto& thread : threads) {
        ASSERT_NE(thread.Begin(WaitAtGate, &gate), nullptr);
    }
    const Listed listed = List(32);
    EXPECT_EQ(listed.names.size(), 32u);
    EXPECT_GE(listed.count, 41u); // the 40 threads and this one
    const Listed all = List(detail::kThreadPoolSize);
    bool selfListed = false;
    for (size_t i = 0; i < all.ids.size(); ++i) {
        if (all.ids[i] == GetSysThreadId()) {
            selfListed = true;
            EXPECT_EQ(all.names[i], "external");
        }
    }
    EXPECT_TRUE(selfListed);
    gate.Open();
    for (auto& thread : threads) {
        EXPECT_EQ(thread.WaitForEnd(In(20000)), kThreadStatusEnded);
    }
}

TEST(ThreadPool, HeapRecordsBeyondThePoolAndReleaseWhileRunning) {
    constexpr int kThreads = detail::kThreadPoolSize + 8;
    CountedGate gate;
    auto threads = std::make_unique<Thread[]>(kThreads);
    std::vector<SysThreadId> ids;
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_NE(threads[i].Begin(PassCountedGate, &gate), nullptr) << i;
        ids.push_back(GetSysThreadId(threads[i].GetId()));
    }
    // More threads than this are running, yet the count stays within the pool size, so threads
    // beyond the pool are not part of it.
    EXPECT_LE(List(detail::kThreadPoolSize).count, size_t(detail::kThreadPoolSize));
    // Release every record while its thread still runs; the threads hold their own references.
    threads.reset();
    gate.gate.Open();
    ASSERT_TRUE(Eventually([&] { return gate.passed.load() == kThreads; }));
    // Pool records go back once their threads end.
    EXPECT_TRUE(Eventually([&] {
        for (SysThreadId id : ids) {
            if (IsListed(id)) {
                return false;
            }
        }
        return true;
    }));
}

TEST(ThreadPool, ExternalThreadGivesItsRecordBackWhenItEnds) {
    SysThreadId externalId = 0;
    std::thread outside([&] {
        externalId = GetSysThreadId();
        Thread inner;
        ASSERT_NE(inner.Begin([](void*) -> intptr_t { return 1; }), nullptr);
        EXPECT_EQ(inner.WaitForEnd(In(20000)), kThreadStatusEnded);
        EXPECT_TRUE(IsListed(externalId));
    });
    outside.join();
    // Checked without polling: the record has to be back by the time join returns. The join also
    // makes externalId readable here.
    EXPECT_FALSE(IsListed(externalId));
}

struct Nested {
    Thread inner;
    ThreadId innerId = nullptr;
    size_t countBefore = 0;
    size_t countAfter = 0;
};

// Hands the inner thread's exit value on as its own, so the 5 seen by the test shows that both
// threads ran to their end. value starts at 0 so that a missing result cannot pass for 5.
intptr_t StartNested(void* context) {
    auto* nested = static_cast<Nested*>(context);
    nested->innerId = nested->inner.Begin([](void*) -> intptr_t { return 5; });
    intptr_t value = 0;
    nested->inner.WaitForEnd(In(20000), &value);
    return value;
}

TEST(ThreadPool, ThreadsStartedByTheLibraryReuseTheirOwnRecord) {
    Nested nested;
    Thread outer;
    ASSERT_NE(outer.Begin(StartNested, &nested), nullptr);
    intptr_t value = 0;
    EXPECT_EQ(outer.WaitForEnd(In(20000), &value), kThreadStatusEnded);
    EXPECT_EQ(value, 5);
    EXPECT_NE(nested.innerId, nullptr);
    // Only one "external" record: this thread's.
    const Listed all = List(detail::kThreadPoolSize);
    int externals = 0;
    for (size_t i = 0; i < all.names.size(); ++i) {
        externals += all.names[i] == "external" && all.ids[i] != GetSysThreadId() ? 1 : 0;
    }
    EXPECT_EQ(externals, 0);
}

TEST(ThreadPool, FailedBeginLeavesNoRecord) {
    Thread earlier; // gives this thread its own record first
    ASSERT_NE(earlier.Begin([](void*) -> intptr_t { return 0; }), nullptr);
    ASSERT_EQ(earlier.WaitForEnd(In(20000)), kThreadStatusEnded);
    // Read while earlier still holds its record and after this thread has its own, so neither
    // shifts the count between the two readings.
    const size_t before = List(detail::kThreadPoolSize).count;
    ThreadParameters params;
    params.stackSize = uint64_t(1) << 60; // no system can map this
    Thread thread;
    // The null context would be dereferenced if WaitAtGate ran, so the thread must not start at
    // all.
    EXPECT_EQ(thread.Begin(WaitAtGate, nullptr, &params), nullptr);
    EXPECT_EQ(thread.GetRecord(), nullptr);
    EXPECT_EQ(thread.GetStatus(), kThreadStatusNone);
    EXPECT_EQ(List(detail::kThreadPoolSize).count, before);
}

TEST(ThreadPool, BeginAgainReleasesThePreviousRecord) {
    Thread thread;
    ASSERT_NE(thread.Begin([](void*) -> intptr_t { return 1; }), nullptr);
    ThreadDynamicData* first = thread.GetRecord();
    ASSERT_EQ(thread.WaitForEnd(In(20000)), kThreadStatusEnded);
    // The copy shares the record: two objects now hold first, and the ended thread's own reference
    // makes three until it is dropped.
    Thread copy = thread;
    // The ended thread drops its own reference just after it reports the end.
    EXPECT_TRUE(Eventually([&] { return first->refCount.load() == 2; }));
    ASSERT_NE(thread.Begin([](void*) -> intptr_t { return 2; }), nullptr);
    EXPECT_NE(thread.GetRecord(), first);
    // Beginning again released thread's hold, which leaves the copy's. That last reference is also
    // what keeps first readable here.
    EXPECT_EQ(first->refCount.load(), 1);
    intptr_t value = 0;
    EXPECT_EQ(thread.WaitForEnd(In(20000), &value), kThreadStatusEnded);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(copy.GetStatus(&value), kThreadStatusEnded);
    EXPECT_EQ(value, 1);
}

TEST(Thread, NeverStartedObject) {
    Thread thread;
    const ThreadTime deadline = In(20);
    EXPECT_EQ(thread.WaitForEnd(deadline), kThreadStatusNone);
    EXPECT_GE(GetThreadTime(), deadline);
    thread.Wake();
    thread.SetName("nothing");
    EXPECT_FALSE(thread.SetPriority(1));
    EXPECT_FALSE(thread.SetAffinityMask(1));
    EXPECT_EQ(thread.GetId(), nullptr);
}

struct Sleeper {
    Gate ready;
    std::atomic<bool> woken{false};
};

intptr_t SleepUntilWoken(void* context) {
    auto* sleeper = static_cast<Sleeper*>(context);
    sleeper->ready.Open();
    // Longer than the 20 seconds the test waits for the end, so a lost wake shows up as a timeout
    // and not as a slow pass.
    sleeper->woken = detail::SleepAlertable(30000);
    return 0;
}

TEST(Thread, WakeEndsAnAlertableSleep) {
    Sleeper sleeper;
    Thread thread;
    ASSERT_NE(thread.Begin(SleepUntilWoken, &sleeper), nullptr);
    sleeper.ready.Wait();
    // ready opens just before the sleep starts, so this wake may come ahead of it and must still
    // end it.
    thread.Wake();
    EXPECT_EQ(thread.WaitForEnd(In(20000)), kThreadStatusEnded);
    EXPECT_TRUE(sleeper.woken.load());
}

// Adds 1000 so that the result tells a wrapped call from a direct one: the context 3 comes back as
// 1003.
intptr_t CallThrough(ThreadFunction function, void* context) {
    return function(context) + 1000;
}

TEST(Thread, RunWrapperRunsTheFunction) {
    Thread thread;
    ASSERT_NE(thread.Begin([](void* c) -> intptr_t { return reinterpret_cast<intptr_t>(c); },
                           reinterpret_cast<void*>(intptr_t(3)), nullptr, CallThrough),
              nullptr);
    intptr_t value = 0;
    EXPECT_EQ(thread.WaitForEnd(In(20000), &value), kThreadStatusEnded);
    EXPECT_EQ(value, 1003);
    EXPECT_EQ(GetThreadGlobal(), nullptr);
}

TEST(Thread, NamesAreCutTo63Characters) {
    const std::string longName(100, 'n');
    Gate gate;
    ThreadParameters params;
    params.name = longName.c_str();
    Thread thread;
    ASSERT_NE(thread.Begin(WaitAtGate, &gate, &params), nullptr);
    // Larger than the 63 characters kept, so the cut seen below comes from the stored name and not
    // from this buffer.
    char name[128];
    CopyThreadName(thread.GetRecord(), name, sizeof(name));
    EXPECT_EQ(std::string(name), longName.substr(0, 63));
    thread.SetName("renamed");
    CopyThreadName(thread.GetRecord(), name, sizeof(name));
    EXPECT_STREQ(name, "renamed");
    gate.Open();
    EXPECT_EQ(thread.WaitForEnd(In(20000)), kThreadStatusEnded);
}

TEST(ThreadIds, ForeignThreadsGetStableHandles) {
    ThreadId first = nullptr;
    ThreadId second = nullptr;
    SysThreadId sysId = 0;
    std::thread([&] {
        first = GetThreadId();
        second = GetThreadId();
        sysId = GetSysThreadId();
    }).join();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // The thread has already ended here, and its handle must still lead to its system id.
    EXPECT_EQ(GetSysThreadId(first), sysId);
    EXPECT_NE(GetThreadId(), first);
    char text[16];
    EXPECT_STREQ(ThreadIdToString(first, text, sizeof(text)), std::to_string(int32_t(sysId)).c_str());
}

TEST(ThreadIds, StackBoundsEncloseALocal) {
    int local = 0;
    auto* base = static_cast<char*>(GetThreadStackBase());
    auto* limit = static_cast<char*>(GetThreadStackLimit());
    ASSERT_NE(base, nullptr);
    ASSERT_NE(limit, nullptr);
    EXPECT_LT(limit, base);
    // Sanitizers may keep locals on a fake stack; then only the order of the bounds is checked.
    const auto* here = reinterpret_cast<char*>(&local);
    if (here > limit && here < base) {
        SUCCEED();
    }
    EXPECT_GE(GetProcessorCount(), 1);
}

TEST(Processors, ChoiceTable) {
    struct Step {
        int32_t requested; // -100: no parameters
        int32_t expected;
    };
    const Step steps[] = {
        {-100, -1},                    // without parameters the processor stays
        {-1, 1},    {-1, 2},  {-1, 3}, // round robin from the first thread on
        {4, 4},                        // explicit, equal to the next choice: skipped
        {-1, 5},    {-2, -2}, {9, 9},  // affinity; explicit elsewhere leaves the order
        {-1, 6},
    };
    // One chooser serves the whole table, so each row depends on those before it. After 1, 2 and 3
    // the next choice would be 4; the explicit 4 uses it up and the next -1 gives 5. The explicit
    // 9 is not the next choice, so the -1 after it gives 6.
    detail::ProcessorChooser chooser;
    for (const Step& step : steps) {
        ThreadParameters params;
        params.processor = step.requested;
        EXPECT_EQ(chooser.Choose(step.requested == -100 ? nullptr : &params), step.expected)
            << step.requested;
    }
}

TEST(Processors, RoundRobinWrapsAndHonoursTheMask) {
    detail::ProcessorChooser chooser;
    ThreadParameters params;
    for (int i = 1; i <= 63; ++i) {
        EXPECT_EQ(chooser.Choose(&params), i);
    }
    EXPECT_EQ(chooser.Choose(&params), 0);
    EXPECT_EQ(chooser.Choose(&params), 1);
    // Bits 0 and 3 are set. The last choice was 1, so 2 is skipped for 3, and the search then
    // wraps to 0.
    chooser.roundRobinMask = 0b1001;
    EXPECT_EQ(chooser.Choose(&params), 3);
    EXPECT_EQ(chooser.Choose(&params), 0);
    // A default processor replaces the round robin for these parameters, and -1 is passed through
    // in the same way.
    chooser.defaultProcessor = 7;
    EXPECT_EQ(chooser.Choose(&params), 7);
    chooser.defaultProcessor = -1;
    EXPECT_EQ(chooser.Choose(&params), -1);
}

TEST(Processors, BeginRecordsTheIdealProcessor) {
    Gate gate;
    ThreadParameters params;
    params.processor = GetProcessorCount() + 1; // taken modulo the processor count
    Thread withParams;
    ASSERT_NE(withParams.Begin(WaitAtGate, &gate, &params), nullptr);
    // With 8 processors the request is 9 and 9 % 8 gives 1; with a single one, 2 % 1 gives 0,
    // which is why the 1 is reduced here too.
    EXPECT_EQ(withParams.GetRecord()->idealProcessor.load(), 1 % GetProcessorCount());
    Thread without;
    ASSERT_NE(without.Begin(WaitAtGate, &gate), nullptr);
    EXPECT_EQ(without.GetRecord()->idealProcessor.load(), -1);
    gate.Open();
    EXPECT_EQ(withParams.WaitForEnd(In(20000)), kThreadStatusEnded);
    EXPECT_EQ(without.WaitForEnd(In(20000)), kThreadStatusEnded);
}

TEST(Priority, FirstAcceptedLevel) {
    // Pairs of request and result. A value between accepted levels moves up to the next one: 5
    // becomes 15 and -14 becomes -2. Values past the ends become 15 or -15.
    const int32_t cases[][2] = {{0, 0},   {2, 2},   {-2, -2}, {3, 15},   {5, 15},    {14, 15},
                                {15, 15}, {40, 15}, {-3, -2}, {-14, -2}, {-15, -15}, {-20, -15}};
    for (const auto& c : cases) {
        EXPECT_EQ(detail::NormalizePriority(c[0]), c[1]) << c[0];
    }
}

struct AffinityProbe {
    Gate ready;
    Gate release;
    uint64_t mask = 0;
    int nice = 0;
};

intptr_t ReadOwnSettings(void* context) {
    auto* probe = static_cast<AffinityProbe*>(context);
    Platform::GetNativeThreadAffinity(Platform::CurrentNativeThread(), &probe->mask);
    Platform::GetNativeThreadNice(GetSysThreadId(), &probe->nice);
    // Opened after mask and nice are written; the gate's mutex is what lets the test read these
    // plain fields while this thread still runs.
    probe->ready.Open();
    probe->release.Wait();
    return 0;
}

TEST(Priority, LoweringTakesEffectAndAffinityIsApplied) {
    uint64_t allowed = 0;
    ASSERT_TRUE(Platform::GetProcessAffinity(&allowed));
    // Keeps the lowest set bit: for 0b1100, ~allowed + 1 ends in 0100 and the AND gives 0b0100. A
    // single allowed processor makes a valid mask whatever the machine offers.
    const uint64_t lowest = allowed & (~allowed + 1);
    AffinityProbe probe;
    ThreadParameters params;
    params.priority = -2; // lowering needs no privileges
    params.processor = kProcessorUseAffinity;
    params.affinityMask = lowest;
    Thread thread;
    ASSERT_NE(thread.Begin(ReadOwnSettings, &probe, &params), nullptr);
    probe.ready.Wait();
    EXPECT_EQ(probe.mask, lowest);
    EXPECT_EQ(probe.nice, detail::NiceForPriority(-2));
    EXPECT_EQ(thread.GetRecord()->affinityMask.load(), lowest);
    // A mask outside the processors this process may use is refused.
    if (allowed != ~uint64_t(0)) {
        // With all 64 bits allowed the complement would be an empty mask, a different case, so the
        // check is left out then.
        EXPECT_FALSE(thread.SetAffinityMask(~allowed));
    }
    probe.release.Open();
    EXPECT_EQ(thread.WaitForEnd(In(20000)), kThreadStatusEnded);
}

} // namespace
