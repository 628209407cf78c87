// Work queue against a plain std::mutex + std::deque + std::condition_variable queue of
// std::function, doing the same work.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/core/WorkQueue.h"

namespace {

using vyx::foundation::WorkItem;
using vyx::foundation::WorkQueueHandle;

// Kept out of line, as a queue shared across a code base would be.
class PlainQueue {
public:
    // Runs the same workloads on the work queue and on PlainQueue, a mutex-guarded deque of
    // std::function. Each item only increments a counter, so the queue operations dominate the
    // cost. The first benchmarks post and take on one thread, in a batch or item by item; the
    // later ones let one or eight producer threads post 65536 items while the benchmark thread
    // consumes them. The work queue is one shared instance that outlives each benchmark, whereas
    // PlainQueue is created anew, so every benchmark has to consume all it posts.
    __attribute__((noinline)) void post(std::function<void()> f) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mItems.push_back(std::move(f));
        }
        // Notifying after the lock is released lets the woken thread take the mutex without first
        // blocking on the poster.
        mCondition.notify_one();
    }
    // Waits at most once and returns false if the queue is still empty after waking, which may
    // happen on a spurious wakeup. out is then left untouched, so callers must test the result or
    // know that items are present.
    __attribute__((noinline)) bool waitAndTake(std::function<void()>& out) {
        std::unique_lock<std::mutex> lock(mMutex);
        // A notification is not remembered, so items posted before this call must be found here;
        // waiting first could sleep with work in the queue.
        if (mItems.empty()) {
            mCondition.wait(lock);
        }
        if (mItems.empty()) {
            return false;
        }
        out = std::move(mItems.front());
        mItems.pop_front();
        return true;
    }
    // Never blocks. It appends up to n items to out in posting order and returns how many it
    // moved, which is 0 for an empty queue. Existing content of out stays, so callers clear it
    // between rounds.
    __attribute__((noinline)) size_t takeUpTo(std::vector<std::function<void()>>& out, size_t n) {
        std::lock_guard<std::mutex> lock(mMutex);
        // Clamping to the current size is what lets callers pass SIZE_MAX to mean everything: with
        // 1000 items queued, k is 1000.
        const size_t k = std::min(n, mItems.size());
        for (size_t i = 0; i < k; ++i) {
            out.push_back(std::move(mItems.front()));
            mItems.pop_front();
        }
        return k;
    }
    void wakeAll() {
        { std::lock_guard<std::mutex> lock(mMutex); }
        mCondition.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<std::function<void()>> mItems;
};

// The queue table lives for the whole benchmark program.
WorkQueueHandle benchQueue() {
    // The initialiser of a function-local static runs once, even with concurrent first calls, so
    // the queue table is set up a single time and before the name is looked up.
    static const WorkQueueHandle handle = [] {
        (void)vyx::foundation::initWorkQueues({{"bench", 0}});
        return WorkQueueHandle::fromName("bench");
    }();
    return handle;
}

constexpr size_t kBatch = 1000;

// post a batch, then take it back with takeUpTo (a kernel tick), one thread.
void BM_WorkQueue_PostTakeUpTo(benchmark::State& state) {
    // Fetched before the timed loop, so the first-use set-up is not measured.
    const WorkQueueHandle q = benchQueue();
    uint64_t counter = 0;
    std::vector<WorkItem> list;
    // Room for a whole batch up front keeps vector growth out of the timing; clear() below keeps
    // that capacity.
    list.reserve(kBatch);
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            (void)q.post([&counter] { ++counter; });
        }
        // The items hold a reference to the local counter, so none may stay in the shared queue
        // after this function returns.
        q.takeUpTo(list, WorkQueueHandle::kAll);
        for (WorkItem& item : list) {
            item.execute();
        }
        list.clear();
    }
    benchmark::DoNotOptimize(counter);
    // One iteration counts as 1000 items, which makes the rate comparable with the other
    // benchmarks here.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_WorkQueue_PostTakeUpTo);

void BM_Plain_PostTakeUpTo(benchmark::State& state) {
    PlainQueue q;
    uint64_t counter = 0;
    std::vector<std::function<void()>> list;
    list.reserve(kBatch);
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            q.post([&counter] { ++counter; });
        }
        // Nobody else posts to q, so this single call returns the full batch of 1000.
        q.takeUpTo(list, SIZE_MAX);
        for (auto& f : list) {
            f();
        }
        // Needed for correctness as well as speed: takeUpTo appends, so without it the next
        // iteration would run the old items again.
        list.clear();
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_Plain_PostTakeUpTo);

// post a batch, then take it one item at a time with waitAndTake (never waits), one thread.
void BM_WorkQueue_PostWaitAndTake(benchmark::State& state) {
    const WorkQueueHandle q = benchQueue();
    uint64_t counter = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            (void)q.post([&counter] { ++counter; });
        }
        WorkItem item;
        for (size_t i = 0; i < kBatch; ++i) {
            // The result is not checked because this thread has just posted exactly as many items
            // as it takes.
            q.waitAndTake(item);
            item.execute();
        }
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_WorkQueue_PostWaitAndTake);

void BM_Plain_PostWaitAndTake(benchmark::State& state) {
    PlainQueue q;
    uint64_t counter = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            q.post([&counter] { ++counter; });
        }
        std::function<void()> item;
        for (size_t i = 0; i < kBatch; ++i) {
            // Cannot block or return false here, as 1000 posts precede 1000 takes on the same
            // thread. An empty std::function would throw when called.
            q.waitAndTake(item);
            item();
        }
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_Plain_PostWaitAndTake);

// The total per iteration, whatever the number of producers: 65536 items.
constexpr size_t kTransfer = 64 * 1024;

// range(0) producers post kTransfer items in all; this thread consumes them with waitAndTake.
void BM_WorkQueue_Producers(benchmark::State& state) {
    const WorkQueueHandle q = benchQueue();
    // Must be at least 1. With no producers nothing would be posted and the consumer loop would
    // never finish.
    const size_t producers = static_cast<size_t>(state.range(0));
    std::atomic<uint64_t> counter{0};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (size_t p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                // Producer p posts items p, p + producers, p + 2 * producers and so on, so the
                // shares add up to exactly kTransfer. With 8 producers each one posts 8192.
                for (size_t i = p; i < kTransfer; i += producers) {
                    (void)q.post([&counter] { counter.fetch_add(1, std::memory_order_relaxed); });
                }
            });
        }
        WorkItem item;
        // done advances only for an item actually taken, so a wakeup without work just leads to
        // another try.
        for (size_t done = 0; done < kTransfer;) {
            if (q.waitAndTake(item)) {
                item.execute();
                ++done;
            }
        }
        // All items have been consumed by now, so the producers are at most finishing their last
        // post. Starting and joining the threads is part of the measured time.
        for (std::thread& t : threads) {
            t.join();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
// Wall time is used because the producers' work happens on threads other than the one being timed.
BENCHMARK(BM_WorkQueue_Producers)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Plain_Producers(benchmark::State& state) {
    // Declared outside the loop and used by reference in the producers, which are joined before
    // each iteration ends.
    PlainQueue q;
    const size_t producers = static_cast<size_t>(state.range(0));
    std::atomic<uint64_t> counter{0};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (size_t p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (size_t i = p; i < kTransfer; i += producers) {
                    q.post([&counter] { counter.fetch_add(1, std::memory_order_relaxed); });
                }
            });
        }
        std::function<void()> item;
        for (size_t done = 0; done < kTransfer;) {
            if (q.waitAndTake(item)) {
                item();
                ++done;
            }
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_Plain_Producers)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Producers against a batch consumer draining with takeUpTo, as a kernel does.
void BM_WorkQueue_ProducersBatchConsumer(benchmark::State& state) {
    const WorkQueueHandle q = benchQueue();
    const size_t producers = static_cast<size_t>(state.range(0));
    std::atomic<uint64_t> counter{0};
    // Not reserved: it grows during the first rounds and keeps its capacity afterwards.
    std::vector<WorkItem> list;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (size_t p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (size_t i = p; i < kTransfer; i += producers) {
                    (void)q.post([&counter] { counter.fetch_add(1, std::memory_order_relaxed); });
                }
            });
        }
        for (size_t done = 0; done < kTransfer;) {
            // Takes whatever has arrived so far. A round may bring nothing, in which case the loop
            // polls again without sleeping.
            done += q.takeUpTo(list, WorkQueueHandle::kAll);
            for (WorkItem& item : list) {
                item.execute();
            }
            list.clear();
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_WorkQueue_ProducersBatchConsumer)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Plain_ProducersBatchConsumer(benchmark::State& state) {
    PlainQueue q;
    const size_t producers = static_cast<size_t>(state.range(0));
    std::atomic<uint64_t> counter{0};
    std::vector<std::function<void()>> list;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (size_t p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (size_t i = p; i < kTransfer; i += producers) {
                    q.post([&counter] { counter.fetch_add(1, std::memory_order_relaxed); });
                }
            });
        }
        for (size_t done = 0; done < kTransfer;) {
            // Unlike waitAndTake, this does not wait on the condition variable, so the consumer
            // spins while the queue is empty. Each round takes the mutex once for however many
            // items are there.
            done += q.takeUpTo(list, SIZE_MAX);
            for (auto& f : list) {
                f();
            }
            // Without this, items from earlier rounds would run again, because takeUpTo appends to
            // list.
            list.clear();
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_Plain_ProducersBatchConsumer)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
