/*
 * Drives kernels, which run queued work and tick their components on a thread of their own, and
 * checks order, threads and state changes. Recorder components write each hook and handled message
 * into a shared Journal, which the tests compare with the expected sequence. Work queue handles
 * are found by name through a WorkQueueTable, so tests that post work set one up before the
 * kernel. The usual course is to add components, launch, run, wait for a condition with waitUntil,
 * and terminate before reading the results. The last tests do the same through a registry that
 * owns several kernels.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "foundation/core/Kernel.h"
#include "foundation/core/TestSupport.h"
#include "foundation/messaging/Message.h"
#include "support/RecordingLogger.h"

namespace {

using vyx::foundation::WorkQueueHandle;
using vyx::foundation::core::AppComponentBase;
using vyx::foundation::core::Kernel;
using vyx::foundation::core::KernelRegistry;
using vyx::testing::waitUntil;
using vyx::testing::WorkQueueTable;

// Shared, locked journal of what ran, in order.
class Journal {
public:
    // Attach and detach entries come from the test thread and tick entries from a kernel thread,
    // so each access takes the lock.
    void add(std::string entry) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(mMutex);
        // Returns a copy, so a test can walk the entries without holding the lock while components
        // may still be adding more.
        return mEntries;
    }
    size_t count(const std::string& entry) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<size_t>(std::count(mEntries.begin(), mEntries.end(), entry));
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mEntries;
};

struct Note {
    static constexpr uint64_t kTypeId = 0x4E4F5445;
};

// Component that records the thread, queue handle and order of its hooks. The plain fields have no
// lock: the tests read those written while ticking only after terminate(), and poll just the
// atomic tick counter while the kernel runs.
class Recorder : public AppComponentBase {
public:
    Recorder(std::string name, Journal& journal)
        : AppComponentBase(std::move(name), 32, 32), mJournal(journal) {}
    void onAttach(WorkQueueHandle handle) override {
        attachHandle = handle.index();
        attachThread = std::this_thread::get_id();
        // The message handler writes its own entry, which lets a test see whether a message was
        // handled before or after onTick.
        inbox().subscribe(Note::kTypeId, [this](const auto&) { mJournal.add(name() + ":note"); });
        mJournal.add(name() + ":attach");
    }
    void onTick() override {
        tickThread = std::this_thread::get_id();
        // Counted before the hook is called, so the hook sees the number of the tick it is running
        // in, starting at 1.
        ticks++;
        mJournal.add(name() + ":tick");
        if (onTickHook) {
            onTickHook(*this);
        }
    }
    void onDetach() override {
        detachThread = std::this_thread::get_id();
        // Read inside the hook because the handle is back to -1 once terminate() has returned.
        detachHandleBefore = workQueue().index();
        mJournal.add(name() + ":detach");
    }

    std::function<void(Recorder&)> onTickHook;
    std::atomic<int> ticks{0};
    // -2 means the hook never ran; it differs from -1, the index of a handle without a queue.
    int64_t attachHandle = -2;
    int64_t detachHandleBefore = -2;
    std::thread::id attachThread, tickThread, detachThread;

private:
    // Held by reference, so the journal has to outlive the component; the tests declare it first.
    Journal& mJournal;
};

TEST(Kernel, SleepIsTheRestOfThePeriodWithoutCatchUp) {
    const double period = 1.0 / 30.0;
    struct Case {
        int64_t elapsedNs;
        uint32_t expected;
    };
    // The rest of the period is cut to whole microseconds and stops at zero. From a period of
    // 33,333,333 ns, 10,000,000 elapsed leaves 23,333 us; 33,332,000 leaves 1,333 ns, so 1;
    // 33,333,000 leaves 333 ns, so 0. An overrun of 40 ms gives 0 and is not taken from the next
    // period.
    for (const Case& c : {Case{10'000'000, 23'333}, Case{0, 33'333}, Case{40'000'000, 0}, Case{33'333'334, 0},
                          Case{33'332'000, 1}, Case{33'333'000, 0}}) {
        EXPECT_EQ(Kernel::sleepMicroseconds(period, c.elapsedNs), c.expected) << c.elapsedNs;
    }
    // An infinite period is held at the largest value the result type can carry.
    EXPECT_EQ(Kernel::sleepMicroseconds(1.0 / 0.0, 0), UINT32_MAX); // a rate of 0
    EXPECT_EQ(Kernel::sleepMicroseconds(-1.0, 0), 0u);
}

TEST(Kernel, TicksComponentsInNameOrderAfterQueuedWork) {
    WorkQueueTable table({"kernel0"});
    Journal journal;
    Kernel kernel("kernel0", 500.0);
    // Added out of alphabetical order on purpose, so that the order seen later can only come from
    // the names.
    auto personae = std::make_shared<Recorder>("Personae", journal);
    auto auth = std::make_shared<Recorder>("Auth", journal);
    auto connect = std::make_shared<Recorder>("Connect", journal);
    auto impostor = std::make_shared<Recorder>("Impostor", journal);
    EXPECT_TRUE(kernel.addComponent("Personae", personae).second);
    EXPECT_TRUE(kernel.addComponent("Auth", auth).second);
    EXPECT_TRUE(kernel.addComponent("Connect", connect).second);
    // A name already taken keeps its first component, and the returned iterator points to that
    // one.
    const auto dup = kernel.addComponent("Auth", impostor);
    EXPECT_FALSE(dup.second);
    EXPECT_EQ(dup.first->second.get(), auth.get());

    kernel.launch();
    EXPECT_EQ(auth->attachHandle, 0);
    // The attach hooks run inside launch() on the calling thread, so their results can be read
    // right away.
    EXPECT_EQ(auth->attachThread, std::this_thread::get_id());
    // Queued before run: runs on the first tick, before any component; a message waiting in an
    // Inbox is handled before that component's onTick.
    (void)WorkQueueHandle::fromName("kernel0").post([&] { journal.add("work"); });
    (void)connect->inbox().post(vyx::foundation::messaging::makeMessage(Note{}));
    kernel.run();
    // Personae ticks last, so its third tick means the other two components have also ticked three
    // times.
    ASSERT_TRUE(waitUntil([&] { return personae->ticks.load() >= 3; }));
    kernel.terminate();

    const auto entries = journal.entries();
    const std::vector<std::string> start = {"Auth:attach",  "Connect:attach", "Personae:attach",
                                            "work",         "Auth:tick",      "Connect:note",
                                            "Connect:tick", "Personae:tick"};
    // Eight opening entries and three detach entries are the least there can be; the check keeps
    // the index arithmetic below in range.
    ASSERT_GE(entries.size(), start.size() + 3);
    EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 8), start);
    // Every later tick keeps the same order, and the detach hooks come last in name order.
    const size_t detachAt = entries.size() - 3;
    // Whole ticks of three entries lie between the opening and the detach hooks. A tick broken off
    // halfway would shift the pattern and fail here.
    for (size_t i = 8; i < detachAt; i += 3) {
        EXPECT_EQ(entries[i], "Auth:tick");
        EXPECT_EQ(entries[i + 1], "Connect:tick");
        EXPECT_EQ(entries[i + 2], "Personae:tick");
    }
    EXPECT_EQ(
        std::vector<std::string>(entries.begin() + static_cast<std::ptrdiff_t>(detachAt), entries.end()),
        (std::vector<std::string>{"Auth:detach", "Connect:detach", "Personae:detach"}));
    // The rejected duplicate was neither attached nor ticked.
    EXPECT_EQ(impostor->ticks.load(), 0);
    EXPECT_EQ(impostor->attachHandle, -2);
    EXPECT_NE(auth->tickThread, std::this_thread::get_id());
    EXPECT_EQ(auth->detachThread, std::this_thread::get_id());
    // The handle is still valid during the detach hook and is cleared afterwards.
    EXPECT_EQ(auth->detachHandleBefore, 0);
    EXPECT_EQ(auth->workQueue().index(), -1);
    EXPECT_EQ(kernel.state(), Kernel::Exiting);
}

TEST(Kernel, WorkPostedByWorkRunsOnTheNextTick) {
    WorkQueueTable table({"k"});
    Journal journal;
    Kernel kernel("k", 1000.0);
    auto component = std::make_shared<Recorder>("C", journal);
    kernel.addComponent("C", component);
    std::atomic<int> firstSawTicks{-1}, secondSawTicks{-1};
    const WorkQueueHandle queue = WorkQueueHandle::fromName("k");
    (void)queue.post([&] {
        // Runs in the first tick before the component, so it sees 0. The item it posts is left for
        // the following tick and sees 1; if it were run in the same pass, it would see 0 as well.
        firstSawTicks = component->ticks.load();
        (void)queue.post([&] { secondSawTicks = component->ticks.load(); });
    });
    kernel.launch();
    kernel.run();
    ASSERT_TRUE(waitUntil([&] { return secondSawTicks.load() != -1; }));
    // The work captures locals declared after the kernel, which are destroyed before it, so the
    // thread has to be stopped first.
    kernel.terminate();
    EXPECT_EQ(firstSawTicks.load(), 0);
    EXPECT_EQ(secondSawTicks.load(), 1);
}

TEST(Kernel, KernelWithoutComponentsStillRunsWorkAndSurvivesThrowingItems) {
    WorkQueueTable table({"solo"});
    vyx::test::RecordingLogger logger;
    Kernel kernel("solo", 1000.0);
    kernel.launch();
    kernel.run();
    std::atomic<int> ran{0};
    const WorkQueueHandle queue = WorkQueueHandle::fromName("solo");
    (void)queue.post([] { throw std::runtime_error("bad item"); });
    (void)queue.post([&] { ran++; });
    // Reaching 1 shows that the item behind the throwing one still ran; the later post shows that
    // the thread goes on ticking.
    ASSERT_TRUE(waitUntil([&] { return ran.load() == 1; }));
    (void)queue.post([&] { ran++; }); // a later tick
    ASSERT_TRUE(waitUntil([&] { return ran.load() == 2; }));
    kernel.terminate();
    EXPECT_EQ(logger.count("Uncaught exception while executing work item"), 1u);
}

TEST(Kernel, PauseStopsTickingUntilRun) {
    WorkQueueTable table({"k"});
    Journal journal;
    Kernel kernel("k", 1000.0);
    auto component = std::make_shared<Recorder>("C", journal);
    std::atomic<int> pausedAt{-1};
    component->onTickHook = [&](Recorder& self) {
        // Runs on the kernel thread during the fifth tick. The count passes 5 once, so the second
        // run() is not paused again.
        if (self.ticks.load() == 5) {
            kernel.pause(); // takes effect after this tick
            // Set after pause(), so a test that sees 5 can rely on the state being Paused already.
            pausedAt = 5;
        }
    };
    kernel.addComponent("C", component);
    kernel.launch();
    kernel.run();
    ASSERT_TRUE(waitUntil([&] { return pausedAt.load() == 5; }));
    EXPECT_EQ(kernel.state(), Kernel::Paused);
    // Work and ticks wait while paused.
    std::atomic<bool> workRan{false};
    (void)WorkQueueHandle::fromName("k").post([&] { workRan = true; });
    // About 30 periods at 1000 ticks per second, long enough for a pause that did not hold to
    // show.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(component->ticks.load(), 5);
    EXPECT_FALSE(workRan.load());
    kernel.run();
    ASSERT_TRUE(waitUntil([&] { return component->ticks.load() > 6 && workRan.load(); }));
    kernel.terminate();
}

TEST(Kernel, TerminateIsFinalAndWorksWithoutLaunch) {
    Journal journal;
    Kernel kernel("no-queue", 30.0);
    // No queue table exists in this test, so the name finds no queue and the index is -1.
    EXPECT_EQ(kernel.workQueue().index(), -1);
    EXPECT_EQ(kernel.state(), Kernel::Created);
    auto b = std::make_shared<Recorder>("B", journal);
    auto a = std::make_shared<Recorder>("A", journal);
    kernel.addComponent("B", b);
    kernel.addComponent("A", a);
    kernel.terminate();
    // The detach hooks run in name order even though the components were never attached.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A:detach", "B:detach"}));
    // Exiting is an end state: neither run() nor pause() leaves it.
    kernel.run();
    EXPECT_EQ(kernel.state(), Kernel::Exiting);
    kernel.pause();
    EXPECT_EQ(kernel.state(), Kernel::Exiting);
}

TEST(Kernel, StateTransitions) {
    Kernel kernel("k", 30.0);
    // Pausing works straight from Created, and a second run() changes nothing.
    kernel.pause();
    EXPECT_EQ(kernel.state(), Kernel::Paused);
    kernel.run();
    EXPECT_EQ(kernel.state(), Kernel::Running);
    kernel.run();
    EXPECT_EQ(kernel.state(), Kernel::Running);
    kernel.pause();
    EXPECT_EQ(kernel.state(), Kernel::Paused);
}

TEST(Kernel, TerminateCutsTheSleepOfASlowKernel) {
    WorkQueueTable table({"slow"});
    Journal journal;
    Kernel kernel("slow", 0.01); // one tick per 100 s
    auto component = std::make_shared<Recorder>("C", journal);
    kernel.addComponent("C", component);
    kernel.launch();
    kernel.run();
    // The first tick comes at once; after it the thread has nearly 100 s left to sleep.
    ASSERT_TRUE(waitUntil([&] { return component->ticks.load() == 1; }));
    kernel.terminate(); // returns without waiting out the period
    EXPECT_EQ(component->ticks.load(), 1);
}

TEST(KernelRegistry, CreatesReplacesAndDrivesKernelsByName) {
    WorkQueueTable table({"kernel0", "kernel1"});
    Journal journal;
    KernelRegistry registry;
    std::weak_ptr<Kernel> first = registry.createKernel("kernel1", 500.0);
    std::weak_ptr<Kernel> replaced = registry.createKernel("kernel0", 500.0);
    std::weak_ptr<Kernel> zero = registry.createKernel("kernel0", 500.0);
    // The registry held the only owning pointer, so creating a kernel under the same name
    // destroyed the earlier one.
    EXPECT_TRUE(replaced.expired());
    ASSERT_FALSE(zero.expired());
    auto c0 = std::make_shared<Recorder>("Zero", journal);
    auto c1 = std::make_shared<Recorder>("One", journal);
    zero.lock()->addComponent("Zero", c0);
    first.lock()->addComponent("One", c1);
    registry.launchAll();
    // kernel0 is launched before kernel1 although it was created later: the registry goes by
    // kernel name.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"Zero:attach", "One:attach"}));
    EXPECT_EQ(c0->attachHandle, 0);
    // The index follows the position of the name in the queue table.
    EXPECT_EQ(c1->attachHandle, 1);
    registry.runAll();
    ASSERT_TRUE(waitUntil([&] { return c0->ticks.load() > 2 && c1->ticks.load() > 2; }));
    registry.pauseAll();
    EXPECT_EQ(zero.lock()->state(), Kernel::Paused);
    registry.terminateAll();
    EXPECT_EQ(journal.count("Zero:detach"), 1u);
    EXPECT_EQ(journal.count("One:detach"), 1u);
}

TEST(KernelRegistry, ReleasingARunningRegistryJoinsItsThreads) {
    WorkQueueTable table({"kernel0"});
    Journal journal;
    auto component = std::make_shared<Recorder>("C", journal);
    {
        KernelRegistry registry;
        registry.createKernel("kernel0", 500.0).lock()->addComponent("C", component);
        registry.launchAll();
        registry.runAll();
        ASSERT_TRUE(waitUntil([&] { return component->ticks.load() > 0; }));
    }
    // The registry is gone here, so the count must stand still; 10 ms would be about five more
    // ticks at 500 per second.
    const int ticks = component->ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(component->ticks.load(), ticks);
    // Only the test still owns the component, so the destroyed kernel let go of its share.
    EXPECT_EQ(component.use_count(), 1);
}

} // namespace
