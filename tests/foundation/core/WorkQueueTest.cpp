/*
 * Tests the process-wide table of work queues through handles that hold only an index. Items
 * posted to a queue come out in posting order, either one at a time with a blocking take or in
 * batches that never wait. Closing the table refuses new posts but leaves queued items takeable;
 * destroying it drops what is left. Since the table is shared by the whole process, each test that
 * needs queues builds its own through `WorkQueueTable`, and the concurrent tests rely on
 * broadcasts to end waits on an empty queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "foundation/core/TestSupport.h"
#include "foundation/core/WorkQueue.h"

namespace {

using vyx::foundation::WorkItem;
using vyx::foundation::WorkQueueHandle;
using vyx::testing::WorkQueueTable;

// Counts live copies so a test can tell "run", "destroyed unrun" and "leaked" apart.
struct Tracker {
    std::atomic<int> alive{0};
    std::atomic<int> ran{0};
};

// The declared copy constructor suppresses the implicit move, so moving a lambda that holds a
// `Tracked` copies it: `alive` rises by one and falls again when the source dies. The count is
// therefore exact only when no item is in transit.
struct Tracked {
    explicit Tracked(Tracker* t) : tracker(t) { tracker->alive++; }
    Tracked(const Tracked& o) : tracker(o.tracker) { tracker->alive++; }
    ~Tracked() { tracker->alive--; }
    Tracker* tracker;
};

// The temporary `Tracked` is gone when this returns, so a finished item accounts for one live
// copy.
WorkItem trackedItem(Tracker& tracker) {
    return WorkItem([t = Tracked(&tracker)] { t.tracker->ran++; });
}

TEST(WorkQueues, TableIsBuiltOnceWithGeneratedNames) {
    WorkQueueTable table({"kernel0", "", "network", "dup", "dup"});
    ASSERT_TRUE(table.ok);
    // A second build is refused while a table exists and leaves it unchanged, which is why "other"
    // is not found below.
    EXPECT_FALSE(vyx::foundation::initWorkQueues({{"other", 0}}));

    struct Case {
        const char* name;
        int64_t index;
    };
    // The unnamed entry at index 1 gets the name "q1", and looking up the empty string finds
    // nothing. Of two queues with the same name the later one wins: "dup" is 4, not 3.
    for (const Case& c : {Case{"kernel0", 0}, Case{"q1", 1}, Case{"network", 2}, Case{"dup", 4},
                          Case{"other", -1}, Case{"", -1}}) {
        EXPECT_EQ(vyx::foundation::findWorkQueue(c.name), c.index) << c.name;
        EXPECT_EQ(WorkQueueHandle::fromName(c.name).index(), c.index) << c.name;
    }
    EXPECT_EQ(WorkQueueHandle(1).name(), "q1");
    EXPECT_EQ(WorkQueueHandle(3).name(), "dup"); // exists, no longer found by name
    EXPECT_TRUE(WorkQueueHandle::fromName("network").isValid());
    EXPECT_FALSE(WorkQueueHandle(-1).isValid());
    // Five specs give the indices 0 to 4, so 5 is the first one past the end.
    EXPECT_FALSE(WorkQueueHandle(5).isValid());
    EXPECT_FALSE(vyx::foundation::isValidWorkQueue(-1));

    vyx::foundation::stopAcceptingWork();
    EXPECT_FALSE(vyx::foundation::workQueuesAccepting());
    // Once the table is closed, even the handle of an existing name counts as invalid.
    EXPECT_FALSE(WorkQueueHandle::fromName("network").isValid());
}

TEST(WorkQueues, EmptySpecListAndRebuildAfterDestroy) {
    {
        WorkQueueTable table({});
        // An empty list is a valid table: it is built and accepts work, but has no valid index.
        ASSERT_TRUE(table.ok);
        EXPECT_TRUE(vyx::foundation::workQueuesAccepting());
        EXPECT_FALSE(vyx::foundation::isValidWorkQueue(0));
    }
    EXPECT_FALSE(vyx::foundation::workQueuesAccepting());
    WorkQueueTable again({"a"});
    EXPECT_TRUE(again.ok);
    // Destroying the first table allows another build, and its indices start at 0 again.
    EXPECT_EQ(vyx::foundation::findWorkQueue("a"), 0);
}

TEST(WorkQueues, TakesInPostingOrder) {
    WorkQueueTable table({"q"});
    const WorkQueueHandle q = WorkQueueHandle::fromName("q");
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        (void)q.post([&order, i] { order.push_back(i); });
    }
    std::vector<WorkItem> list;
    list.emplace_back([&order] { order.push_back(-1); });
    // A limit of 0 takes nothing; it does not mean "no limit".
    EXPECT_EQ(q.takeUpTo(list, 0), 0u);
    EXPECT_EQ(q.takeUpTo(list, 2), 2u);
    ASSERT_EQ(list.size(), 3u);
    for (WorkItem& item : list) {
        item.execute();
    }
    // Taken items are appended, so the item that was in the list beforehand stays in front and
    // runs first.
    EXPECT_EQ(order, (std::vector<int>{-1, 0, 1}));

    WorkItem one;
    ASSERT_TRUE(q.waitAndTake(one));
    one.execute();
    list.clear();
    // Of five posted items, two went in the batch and one through `waitAndTake`, so the call
    // without a limit gets the last two. On the empty queue the next call returns 0 at once.
    EXPECT_EQ(q.takeUpTo(list), 2u);
    EXPECT_EQ(q.takeUpTo(list), 0u);
    for (WorkItem& item : list) {
        item.execute();
    }
    EXPECT_EQ(order, (std::vector<int>{-1, 0, 1, 2, 3, 4}));
}

// Each round posts 37 items and takes 20 + 11 = 31, so the backlog grows by 6 per round. After 50
// rounds 300 of the 1850 items remain for the final take, and the queue has been filled and
// drained in turn while never becoming empty.
TEST(WorkQueues, LongQueuesStayInOrderAcrossMixedTakes) {
    WorkQueueTable table({"q"});
    const WorkQueueHandle q(0);
    std::vector<int> seen;
    int next = 0;
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 37; ++i) {
            (void)q.post([&seen, v = next++] { seen.push_back(v); });
        }
        for (int i = 0; i < 20; ++i) {
            WorkItem item;
            // Cannot block, because this round's 37 posts come before its 20 takes.
            ASSERT_TRUE(q.waitAndTake(item));
            item.execute();
        }
        std::vector<WorkItem> batch;
        q.takeUpTo(batch, 11);
        for (WorkItem& item : batch) {
            item.execute();
        }
    }
    std::vector<WorkItem> rest;
    q.takeUpTo(rest);
    for (WorkItem& item : rest) {
        item.execute();
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(next));
    for (int i = 0; i < next; ++i) {
        // The values were numbered at posting time, so position i must hold i; a lost, repeated or
        // reordered item breaks this at the first wrong place.
        ASSERT_EQ(seen[static_cast<size_t>(i)], i);
    }
}

TEST(WorkQueues, BurstDrainsAndQueueWorksAfterwards) {
    WorkQueueTable table({"q"});
    const WorkQueueHandle q(0);
    std::vector<int> seen;
    for (int round = 0; round < 3; ++round) {
        seen.clear();
        for (int i = 0; i < 10000; ++i) {
            (void)q.post([&seen, i] { seen.push_back(i); });
        }
        std::vector<WorkItem> batch;
        // Takes a large part in one batch and leaves 4000 items for the single takes below.
        EXPECT_EQ(q.takeUpTo(batch, 6000), 6000u);
        for (WorkItem& item : batch) {
            item.execute();
        }
        WorkItem item;
        while (q.waitAndTake(item)) { // never waits: items are queued until the last one
            item.execute();
            // Leaving here is required: another `waitAndTake` would wait on an empty queue, and no
            // other thread exists to post or broadcast.
            if (seen.size() == 10000) {
                break;
            }
        }
        ASSERT_EQ(seen.size(), 10000u);
        for (int i = 0; i < 10000; ++i) {
            ASSERT_EQ(seen[static_cast<size_t>(i)], i);
        }
    }
}

TEST(WorkQueues, BroadcastEndsAnEmptyWait) {
    WorkQueueTable table({"q"});
    // -1 means the waiter has not returned, 0 that its wait ended without an item, 1 that it got
    // one.
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        WorkItem item;
        result = WorkQueueHandle(0).waitAndTake(item) ? 1 : 0;
    });
    // The waiter may not be waiting yet when a broadcast goes out; keep broadcasting.
    EXPECT_TRUE(vyx::testing::waitUntil([&] {
        vyx::foundation::wakeAllWorkQueues();
        return result.load() != -1;
    }));
    waiter.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(WorkQueues, PostWakesAWaiter) {
    WorkQueueTable table({"q"});
    std::atomic<bool> ran{false};
    std::thread waiter([&] {
        WorkItem item;
        // The bound ends the loop if waits keep returning empty-handed, so a lost item fails the
        // check on `ran` instead of spinning forever.
        for (int i = 0; i < 100000 && !ran; ++i) { // each wait ends on a post or spuriously
            if (WorkQueueHandle(0).waitAndTake(item)) {
                item.execute();
            }
        }
    });
    (void)WorkQueueHandle(0).post([&] { ran = true; });
    waiter.join();
    EXPECT_TRUE(ran);
}

TEST(WorkQueues, RefusedAndLeftoverItemsAreDestroyedUnrun) {
    Tracker tracker;
    {
        WorkQueueTable table({"q"});
        const WorkQueueHandle q(0);
        using vyx::foundation::PostResult;
        EXPECT_EQ(q.post(trackedItem(tracker)), PostResult::Posted);
        EXPECT_EQ(q.post(trackedItem(tracker)), PostResult::Posted);
        EXPECT_EQ(WorkQueueHandle(-1).post(trackedItem(tracker)), PostResult::UnknownQueue);
        EXPECT_EQ(WorkQueueHandle(7).post(trackedItem(tracker)), PostResult::UnknownQueue);
        // Only the two queued items are alive: a refused item is destroyed by the end of the
        // statement that tried to post it.
        EXPECT_EQ(tracker.alive.load(), 2);
        vyx::foundation::stopAcceptingWork();
        EXPECT_EQ(q.post(trackedItem(tracker)), PostResult::QueueClosed);
        // The index is judged before the closed state, so an unknown queue is reported as such
        // even after the stop.
        EXPECT_EQ(WorkQueueHandle(7).post(trackedItem(tracker)), PostResult::UnknownQueue);
        EXPECT_EQ(tracker.alive.load(), 2);
        // Queued items may still be taken after the stop.
        WorkItem item;
        ASSERT_TRUE(q.waitAndTake(item));
        item.execute();
        EXPECT_EQ(tracker.ran.load(), 1);
        // Executing destroyed the callable along with its tracker copy, although `item` itself is
        // still in scope.
        EXPECT_EQ(tracker.alive.load(), 1);
    }
    // The second queued item was dropped with the table, so `alive` reaches 0 while `ran` stays at
    // 1.
    EXPECT_EQ(tracker.alive.load(), 0);
    EXPECT_EQ(tracker.ran.load(), 1);
}

TEST(WorkQueues, HandlesThatNameNoQueueDoNothing) {
    WorkItem item;
    std::vector<WorkItem> list;
    // No table exists in this test, so even index 0 names nothing. `waitAndTake` has to return at
    // once here, since nothing would ever wake it.
    for (const WorkQueueHandle h : {WorkQueueHandle(-1), WorkQueueHandle(0), WorkQueueHandle(1000)}) {
        EXPECT_FALSE(h.waitAndTake(item));
        EXPECT_EQ(h.takeUpTo(list), 0u);
        EXPECT_EQ(h.name(), "");
        EXPECT_FALSE(h.isValid());
    }
}

TEST(WorkQueues, ManyProducersEachItemRunsOnceInProducerOrder) {
    WorkQueueTable table({"q"});
    const WorkQueueHandle q(0);
    constexpr int kProducers = 4;
    constexpr int kItems = 2000;
    // Needs no lock: the items that append run on the single consumer thread, and the main thread
    // reads only after joining it.
    std::vector<std::vector<int>> seen(kProducers);
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) {
                (void)q.post([&, p, i] {
                    seen[static_cast<size_t>(p)].push_back(i);
                    done++;
                });
            }
        });
    }
    // One consumer, so per-producer order must hold.
    std::thread consumer([&] {
        std::vector<WorkItem> batch;
        // The deadline is looked at between takes only. A wait on an empty queue has to be ended
        // by a post or by the broadcasts from the main thread.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (done < kProducers * kItems && std::chrono::steady_clock::now() < deadline) {
            WorkItem item;
            if (q.waitAndTake(item)) {
                item.execute();
            }
            batch.clear();
            // Mixing batches with single takes checks that both remove from the front of the same
            // sequence.
            q.takeUpTo(batch, 7);
            for (WorkItem& b : batch) {
                b.execute();
            }
        }
    });
    for (std::thread& t : producers) {
        t.join();
    }
    // Wake the consumer in case it waits on an empty queue at the end.
    ASSERT_TRUE(vyx::testing::waitUntil([&] {
        vyx::foundation::wakeAllWorkQueues();
        return done.load() == kProducers * kItems;
    }));
    consumer.join();
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[static_cast<size_t>(p)].size(), static_cast<size_t>(kItems));
        for (int i = 0; i < kItems; ++i) {
            ASSERT_EQ(seen[static_cast<size_t>(p)][static_cast<size_t>(i)], i);
        }
    }
}

// Producers and a consumer keep using index 0 while the table is destroyed under them. Whichever
// side wins, a posted item is run, dropped with its queue or refused, and in each case its
// captures must be destroyed.
TEST(WorkQueues, PostsRacingDestroyAreRunOrDestroyedExactlyOnce) {
    Tracker tracker;
    for (int round = 0; round < 20; ++round) {
        // Held by pointer so that it can be destroyed in the middle of the round, while the
        // threads are still running.
        auto table = std::make_unique<WorkQueueTable>(std::vector<std::string>{"q"});
        std::atomic<bool> go{true};
        std::vector<std::thread> producers;
        for (int p = 0; p < 3; ++p) {
            producers.emplace_back([&] {
                while (go) {
                    (void)WorkQueueHandle(0).post(trackedItem(tracker));
                    // Not a cap: the producer posts again on its next turn, but yielding gives the
                    // consumer a chance to catch up.
                    if (tracker.alive.load() > 1000) {
                        std::this_thread::yield();
                    }
                }
            });
        }
        std::thread consumer([&] {
            WorkItem item;
            while (go) {
                if (WorkQueueHandle(0).waitAndTake(item)) {
                    item.execute();
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        table.reset(); // destroys the queues while producers still post
        // Cleared only after the table is gone, so that posts and takes also hit the state without
        // queues.
        go = false;
        vyx::foundation::wakeAllWorkQueues();
        for (std::thread& t : producers) {
            t.join();
        }
        consumer.join();
        // Read after all joins, when no thread can still hold an item or a temporary copy.
        EXPECT_EQ(tracker.alive.load(), 0) << round;
    }
}

} // namespace
