/*
 * Tests the pool of threads that serve the work queues. A test builds the queue table, reserves
 * room for the threads, starts some per queue, posts items and then shuts down. Stopping is
 * cooperative: a worker notices the stop flag between items, and one that waits on an empty queue
 * must also be woken by a broadcast. Waiting for the workers is bounded, so a busy one can outlive
 * both pool and table; the tests then watch the thread library's records to see it end.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/thread/Thread.h"
#include "foundation/core/TestSupport.h"
#include "foundation/core/WorkerPool.h"
#include "support/RecordingLogger.h"

namespace {

using vyx::foundation::WorkerPool;
using vyx::foundation::WorkQueueHandle;
using vyx::testing::waitUntil;
using vyx::testing::WorkQueueTable;

// The zeroed buffer makes the result an empty string, not garbage, if the name cannot be read.
std::string currentThreadName() {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Whether a thread record of the library still carries `name` (records are released when their
// thread has ended and nobody holds them).
bool threadListed(const std::string& name) {
    Vey::Thread::ThreadEnumData records[128];
    // Clamped so that the loop stays inside the array even if the returned count exceeds its
    // capacity.
    const size_t n = std::min<size_t>(Vey::Thread::EnumerateThreads(records, 128), 128);
    bool found = false;
    for (size_t i = 0; i < n; ++i) {
        char buffer[64];
        Vey::Thread::CopyThreadName(records[i].record, buffer, sizeof(buffer));
        // A record can stay listed for a while after its thread ended, so the name alone does not
        // prove that the thread is running.
        if (name == buffer && records[i].record->status.load() != Vey::Thread::kThreadStatusEnded) {
            found = true;
        }
        // Each entry read has to be released, which is why the loop does not return at the first
        // match.
        records[i].Release();
    }
    return found;
}

// The shutdown sequence of the application, with a shorter wait.
bool shutDown(WorkerPool& pool, int waits, uint64_t waitMs) {
    // The order matters. New posts are refused first, then the stop flag is set, and only then are
    // the workers woken: one woken before the flag was set would go back to waiting.
    vyx::foundation::stopAcceptingWork();
    pool.requestStop();
    vyx::foundation::wakeAllWorkQueues();
    bool done = false;
    for (int i = 0; i < waits && !done; ++i) {
        // The total wait is at most about `waits` times `waitMs`, so 50 and 100 allow some five
        // seconds. The result is false if a worker is still running after the last one.
        done = pool.waitForExit(waitMs);
        vyx::foundation::wakeAllWorkQueues();
    }
    pool.release();
    // `WorkQueueTable` destroys the queues again at the end of the test, so this call has to
    // tolerate being repeated.
    vyx::foundation::destroyWorkQueues();
    return done;
}

TEST(WorkerPool, DefaultQueuesGetNamedThreads) {
    WorkQueueTable table({"kernel0", "network", "http-wait", "filesystem", "dialog", "graphql"});
    const std::vector<std::pair<std::string, size_t>> counts = {
        {"network", 6}, {"http-wait", 2}, {"filesystem", 4}, {"dialog", 1}, {"graphql", 2}};
    WorkerPool pool;
    // The counts below add up to 6 + 2 + 4 + 1 + 2 = 15. "kernel0" is in the table but gets no
    // threads.
    pool.reserve(15);
    for (const auto& [name, count] : counts) {
        pool.start(WorkQueueHandle::fromName(name), count);
    }
    EXPECT_EQ(pool.started(), 15u);

    // Each item holds its worker until every worker of its queue has one, so every thread of
    // the pool reports its name exactly once.
    std::mutex mutex;
    std::set<std::string> names;
    std::map<std::string, std::atomic<size_t>> arrived;
    for (const auto& [name, count] : counts) {
        // Creating the entries up front means that `arrived[q]` in the workers finds an existing
        // counter and does not insert into the map from several threads.
        arrived[name] = 0;
    }
    for (const auto& [queueName, count] : counts) {
        for (size_t i = 0; i < count; ++i) {
            (void)WorkQueueHandle::fromName(queueName).post([&, q = queueName, n = count] {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    names.insert(currentThreadName());
                }
                arrived[q]++;
                waitUntil([&] { return arrived[q].load() == n; });
            });
        }
    }
    // The set holds distinct names, so it reaches 15 only if no two workers share one.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return names.size() == 15;
    }));
    const std::set<std::string> expected = {"network-0",    "network-1",    "network-2",    "network-3",
                                            "network-4",    "network-5",    "http-wait-0",  "http-wait-1",
                                            "filesystem-0", "filesystem-1", "filesystem-2", "filesystem-3",
                                            "dialog-0",     "graphql-0",    "graphql-1"};
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(names, expected);
    }
    EXPECT_TRUE(threadListed("graphql-1"));
    EXPECT_TRUE(shutDown(pool, 50, 100));
}

TEST(WorkerPool, QueueWithoutThreadsNeverRunsItsItems) {
    WorkQueueTable table({"served", "idle"});
    WorkerPool pool;
    pool.reserve(1);
    // A count of 0 is accepted and uses up none of the reserved room.
    pool.start(WorkQueueHandle::fromName("idle"), 0);
    pool.start(WorkQueueHandle::fromName("served"), 1);
    pool.start(WorkQueueHandle::fromName("served"), 3); // beyond the reserved size: ignored
    EXPECT_EQ(pool.started(), 1u);
    auto token = std::make_shared<int>(0);
    std::atomic<bool> idleRan{false}, servedRan{false};
    (void)WorkQueueHandle::fromName("idle").post([&, token] { idleRan = true; });
    (void)WorkQueueHandle::fromName("served").post([&] { servedRan = true; });
    ASSERT_TRUE(waitUntil([&] { return servedRan.load(); }));
    // The local and the copy captured by the item that still sits in the idle queue.
    EXPECT_EQ(token.use_count(), 2);
    EXPECT_TRUE(shutDown(pool, 50, 100));
    EXPECT_FALSE(idleRan.load());
    EXPECT_EQ(token.use_count(), 1); // destroyed with the queues, unrun
}

TEST(WorkerPool, IdleWorkersEndAfterOneWakeUp) {
    WorkQueueTable table({"q"});
    WorkerPool pool;
    pool.reserve(4);
    pool.start(WorkQueueHandle(0), 4);
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) {
        (void)WorkQueueHandle(0).post([&] { ran++; });
    }
    ASSERT_TRUE(waitUntil([&] { return ran.load() == 100; }));
    // Set before the broadcast, so a worker that wakes up finds the flag and ends.
    pool.requestStop();
    vyx::foundation::wakeAllWorkQueues();
    // A single broadcast suffices: the stop flag is read under the queue lock before waiting.
    EXPECT_TRUE(pool.waitForExit(10'000));
    pool.release();
}

TEST(WorkerPool, ThrowingItemsDoNotEndTheWorker) {
    WorkQueueTable table({"dialog"});
    vyx::test::RecordingLogger logger;
    WorkerPool pool;
    pool.reserve(1);
    pool.start(WorkQueueHandle(0), 1);
    std::vector<int> order; // one thread: items run strictly one after another
    std::atomic<bool> done{false};
    for (int i = 0; i < 20; ++i) {
        (void)WorkQueueHandle(0).post([&order, i] {
            order.push_back(i);
            if (i % 3 == 0) {
                throw std::runtime_error("item failed");
            }
        });
    }
    (void)WorkQueueHandle(0).post([&] { done = true; });
    // This item was posted last and there is one worker, so once it has run the twenty others have
    // too, and `order` is no longer written.
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_TRUE(shutDown(pool, 50, 100));
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) {
        expected[static_cast<size_t>(i)] = i;
    }
    EXPECT_EQ(order, expected);
    // The items 0, 3, 6, 9, 12, 15 and 18 throw, which makes seven records.
    EXPECT_EQ(logger.count("Uncaught exception while executing work item"), 7u);
}

TEST(WorkerPool, BusyWorkerBoundsShutdownAndOutlivesThePoolSafely) {
    // The flags live outside the inner block because the worker still uses them after the pool and
    // the table are gone.
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    {
        WorkQueueTable table({"busy"});
        WorkerPool pool;
        pool.reserve(2);
        pool.start(WorkQueueHandle(0), 2);
        (void)WorkQueueHandle(0).post([&] {
            started = true;
            // The limit lets the item end by itself if `release` never comes.
            waitUntil([&] { return release.load(); }, std::chrono::seconds(20));
            finished = true;
        });
        ASSERT_TRUE(waitUntil([&] { return started.load(); }));
        // Three waits of 20 ms, a broadcast after each: the busy worker is not waited for longer.
        EXPECT_FALSE(shutDown(pool, 3, 20));
        EXPECT_FALSE(finished.load());
    } // pool and queue table gone while the worker still runs its item
    // Lets the item finish. Waiting for both threads to disappear then keeps the flags alive for
    // as long as a worker could touch them.
    release = true;
    // The worker finishes its item, reads its (still live) context and ends.
    EXPECT_TRUE(
        waitUntil([&] { return finished.load() && !threadListed("busy-0") && !threadListed("busy-1"); }));
}

TEST(WorkerPool, ManyItemsAcrossWorkersRunExactlyOnce) {
    WorkQueueTable table({"network"});
    WorkerPool pool;
    pool.reserve(6);
    pool.start(WorkQueueHandle(0), 6);
    constexpr int kItems = 5000;
    std::vector<std::atomic<int>> runs(kItems);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            // Producer p posts p, p + 4, p + 8 and so on, so the four together post each index
            // once.
            for (int i = p; i < kItems; i += 4) {
                (void)WorkQueueHandle(0).post([&runs, i] { runs[static_cast<size_t>(i)]++; });
            }
        });
    }
    for (std::thread& t : producers) {
        t.join();
    }
    ASSERT_TRUE(waitUntil([&] {
        // Asks for at least 1 so that an item run twice does not stall the wait. The exact count
        // is checked after shutdown, when the workers have ended and cannot add to it.
        return std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& r) { return r.load() >= 1; });
    }));
    EXPECT_TRUE(shutDown(pool, 50, 100));
    for (int i = 0; i < kItems; ++i) {
        ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << i;
    }
}

TEST(WorkerPool, ReleasingWithoutStopStillEndsTheWorkers) {
    WorkQueueTable table({"q"});
    {
        WorkerPool pool;
        pool.reserve(3);
        pool.start(WorkQueueHandle(0), 3);
        // Makes sure that the destructor meets a live worker and not one that has yet to appear.
        ASSERT_TRUE(waitUntil([] { return threadListed("q-2"); }));
    } // the destructor releases: flags cleared, queue woken
    // Polls because releasing the pool does not wait for its threads. The table outlives the pool
    // here, so the queue is still there to be woken.
    EXPECT_TRUE(
        waitUntil([] { return !threadListed("q-0") && !threadListed("q-1") && !threadListed("q-2"); }));
}

} // namespace
