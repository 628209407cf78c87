/*
 * Tests the semaphore, condition and reader-writer lock, running most cases twice through a bool
 * parameter that selects the form. Waits that must time out get short deadlines, while those that
 * must succeed get long ones, so a lost wake-up fails the test instead of hanging it. Where the
 * order of threads matters, a test polls a count with Eventually until the other thread is known
 * to be waiting, and only then takes the next step. Results written by threads are checked after
 * joining them or under the lock that guards them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ThreadTestSupport.h"
#include "base/thread/Condition.h"
#include "base/thread/RWMutex.h"
#include "base/thread/Semaphore.h"

namespace {

using namespace Vey::Thread;
using namespace Vey::Thread::TestSupport;

class SemaphoreForms : public ::testing::TestWithParam<bool> {
protected:
    SemaphoreParameters Params(int32_t initial, int32_t max) {
        SemaphoreParameters p;
        p.initialCount = initial;
        p.maxCount = max;
        p.intraProcess = GetParam();
        return p;
    }
};

TEST_P(SemaphoreForms, CountsWaitsAndPosts) {
    const SemaphoreParameters params = Params(2, 3);
    Semaphore semaphore(&params);
    EXPECT_EQ(semaphore.GetCount(), 2);
    // A successful Wait returns the count that is left, here 1 and then 0. At zero, a try without
    // waiting gives -2.
    EXPECT_EQ(semaphore.Wait(kTimeoutNone), 1);
    EXPECT_EQ(semaphore.Wait(), 0);
    EXPECT_EQ(semaphore.Wait(kTimeoutNone), -2);
    const ThreadTime deadline = In(30);
    EXPECT_EQ(semaphore.Wait(deadline), -2);
    EXPECT_GE(GetThreadTime(), deadline);
    EXPECT_EQ(semaphore.GetCount(), 0); // a time-out leaves the count as it was
    EXPECT_EQ(semaphore.Post(0), 0);
    // Post returns the new count. The further Post would make it 4, above the maximum of 3, so it
    // is refused as a whole and the count stays.
    EXPECT_EQ(semaphore.Post(3), 3);
    EXPECT_EQ(semaphore.Post(1), -1); // over the maximum
    EXPECT_EQ(semaphore.GetCount(), 3);
}

TEST_P(SemaphoreForms, PostWakesABlockedWaiter) {
    const SemaphoreParameters params = Params(0, 100);
    Semaphore semaphore(&params);
    // The start value differs from both the expected 0 and the time-out result, so an unset result
    // cannot pass for success.
    std::atomic<int> result{-100};
    std::thread waiter([&] { result = semaphore.Wait(In(10000)); });
    if (GetParam()) {
        // The fast form counts a blocked waiter as -1.
        ASSERT_TRUE(Eventually([&] { return semaphore.GetCount() == 0; }));
    }
    EXPECT_GE(semaphore.Post(1), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
}

TEST_P(SemaphoreForms, ManyProducersAndConsumersBalance) {
    const SemaphoreParameters params = Params(0, 1000000);
    Semaphore semaphore(&params);
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                // Short deadlines exercise the give-up path as well.
                while (semaphore.Wait(In(1)) < 0) {
                }
                ++taken;
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                ASSERT_GE(semaphore.Post(1), 0);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Four producers post 2000 times each and four consumers take as many, 8000 in all. The last
    // Wait then has to find nothing left.
    EXPECT_EQ(taken.load(), kThreads * kEach);
    EXPECT_EQ(semaphore.Wait(kTimeoutNone), -2);
}

INSTANTIATE_TEST_SUITE_P(Both, SemaphoreForms, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Fast" : "Plain"; });

TEST(Semaphore, InitRefusesMissingParametersAndSecondInit) {
    // Null parameters together with false leave the semaphore uninitialized, so Wait and Post
    // return -1 until Init succeeds. A later Init is refused.
    Semaphore semaphore(nullptr, false);
    EXPECT_EQ(semaphore.Wait(kTimeoutNone), -1);
    EXPECT_EQ(semaphore.Post(1), -1);
    EXPECT_FALSE(semaphore.Init(nullptr));
    const SemaphoreParameters params;
    EXPECT_TRUE(semaphore.Init(&params));
    EXPECT_FALSE(semaphore.Init(&params));
}

class ConditionForms : public ::testing::TestWithParam<bool> {};

TEST_P(ConditionForms, WaitTimesOutHoldingTheMutexAgain) {
    Condition condition;
    ASSERT_TRUE(condition.Init(GetParam()));
    EXPECT_FALSE(condition.Init(GetParam()));
    Mutex mutex;
    ASSERT_EQ(mutex.Lock(), 1);
    const ThreadTime deadline = In(30);
    // Wait gives up the mutex while blocked and takes it back before returning, after a time-out
    // as well. The Unlock below therefore still finds one lock to release and returns 0.
    EXPECT_EQ(condition.Wait(&mutex, deadline), -2);
    EXPECT_GE(GetThreadTime(), deadline);
    EXPECT_TRUE(mutex.HasLock());
    EXPECT_EQ(mutex.Unlock(), 0);
    // Signalling with nobody waiting does nothing.
    EXPECT_TRUE(condition.Signal(false));
    EXPECT_TRUE(condition.Signal(true));
}

TEST_P(ConditionForms, SignalAndBroadcastWakeWaiters) {
    Condition condition;
    ASSERT_TRUE(condition.Init(GetParam()));
    Mutex mutex;
    // The three counters are guarded by the mutex. A ticket is permission to finish, which lets
    // the test tell one signal from a broadcast: with a single ticket only one waiter can leave
    // its loop, whatever number wakes up.
    int waiting = 0;
    int tickets = 0;
    int woken = 0;
    constexpr int kWaiters = 4;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&] {
            mutex.Lock();
            ++waiting;
            // The loop checks again after each wake-up, since a waiter may find that another
            // thread has already taken the ticket.
            while (tickets == 0) {
                EXPECT_EQ(condition.Wait(&mutex, In(20000)), 0);
            }
            --tickets;
            ++woken;
            mutex.Unlock();
        });
    }
    // Takes a reference so that the value is read only once the mutex is held, and returns a copy
    // made before the guard releases it.
    auto read = [&](int& value) {
        AutoMutex hold(mutex);
        return value;
    };
    // Each waiter raises the counter while holding the mutex and first lets go of it inside Wait.
    // Seeing all four under the mutex therefore proves that all of them are waiting, so no signal
    // can come too early.
    ASSERT_TRUE(Eventually([&] { return read(waiting) == kWaiters; }));
    {
        AutoMutex hold(mutex);
        tickets = 1;
        EXPECT_TRUE(condition.Signal(false));
    }
    ASSERT_TRUE(Eventually([&] { return read(woken) == 1; }));
    {
        AutoMutex hold(mutex);
        // One waiter has already left, so three tickets let each of the others finish after a
        // single broadcast.
        tickets = kWaiters - 1;
        EXPECT_TRUE(condition.Signal(true));
    }
    for (auto& t : threads) {
        t.join();
    }
    // Read without the mutex, because all the threads that write it have been joined.
    EXPECT_EQ(woken, kWaiters);
}

INSTANTIATE_TEST_SUITE_P(Both, ConditionForms, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Fast" : "Plain"; });

TEST(RWMutex, CountsAndTypes) {
    RWMutex lock;
    // Neither 0 nor 3 is a lock type. The result 0 means nothing was taken, which the failing
    // Unlock below confirms.
    EXPECT_EQ(lock.Lock(0), 0);
    EXPECT_EQ(lock.Lock(3), 0);
    EXPECT_EQ(lock.Unlock(), -1); // nothing held
    EXPECT_EQ(lock.Lock(RWMutex::kLockTypeRead), 1);
    EXPECT_EQ(lock.Lock(RWMutex::kLockTypeRead, kTimeoutNone), 2);
    EXPECT_EQ(lock.Unlock(), 1);
    EXPECT_EQ(lock.Unlock(), 0);
    EXPECT_EQ(lock.Lock(RWMutex::kLockTypeWrite, kTimeoutNone), 1);
    EXPECT_EQ(lock.Unlock(), 0);
}

class RWMutexForms : public ::testing::TestWithParam<bool> {
protected:
    RWMutexParameters Params() { return RWMutexParameters{GetParam()}; }
};

TEST_P(RWMutexForms, DeadlinesTimeOut) {
    const RWMutexParameters params = Params();
    RWMutex lock(&params);
    ASSERT_EQ(lock.Lock(RWMutex::kLockTypeRead), 1);
    // The attempts come from another thread so that the main thread's hold is what blocks them.
    // Joining at once keeps that hold in place until both have timed out.
    std::thread([&] {
        EXPECT_EQ(lock.Lock(RWMutex::kLockTypeWrite, kTimeoutNone), -2);
        const ThreadTime deadline = In(30);
        EXPECT_EQ(lock.Lock(RWMutex::kLockTypeWrite, deadline), -2);
        EXPECT_GE(GetThreadTime(), deadline);
    }).join();
    EXPECT_EQ(lock.Unlock(), 0);
    ASSERT_EQ(lock.Lock(RWMutex::kLockTypeWrite), 1);
    std::thread([&] {
        EXPECT_EQ(lock.Lock(RWMutex::kLockTypeRead, In(30)), -2);
        EXPECT_EQ(lock.Lock(RWMutex::kLockTypeWrite, In(30)), -2);
    }).join();
    // Waiters that gave up must have taken themselves off the waiting counts, otherwise later
    // releases would act on threads that are no longer there.
    EXPECT_EQ(lock.GetCounts().writersWaiting, 0);
    EXPECT_EQ(lock.GetCounts().readersWaiting, 0);
    EXPECT_EQ(lock.Unlock(), 0);
}

TEST_P(RWMutexForms, ReadersAreNotHeldBackByAWaitingWriter) {
    const RWMutexParameters params = Params();
    RWMutex lock(&params);
    ASSERT_EQ(lock.Lock(RWMutex::kLockTypeRead), 1);
    std::atomic<int> writerResult{0};
    std::thread writer([&] {
        writerResult = lock.Lock(RWMutex::kLockTypeWrite, In(20000));
        lock.Unlock();
    });
    // The writer has to be queued before the second reader tries, or the test would not show that
    // readers pass a waiting writer.
    ASSERT_TRUE(Eventually([&] { return lock.GetCounts().writersWaiting == 1; }));
    std::thread([&] {
        // The result 2 includes the main thread's read lock, so the count covers the readers of
        // all threads and not just the caller.
        EXPECT_EQ(lock.Lock(RWMutex::kLockTypeRead, kTimeoutNone), 2);
        EXPECT_EQ(lock.Unlock(), 1);
    }).join();
    // The last reader leaving lets the queued writer in, well before its deadline.
    EXPECT_EQ(lock.Unlock(), 0);
    writer.join();
    EXPECT_EQ(writerResult.load(), 1);
}

TEST_P(RWMutexForms, ReleaseWakesAWaitingWriterBeforeWaitingReaders) {
    const RWMutexParameters params = Params();
    RWMutex lock(&params);
    std::mutex orderMutex;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
        std::lock_guard<std::mutex> hold(orderMutex);
        order.push_back(what);
    };
    // The main thread's write lock keeps both others out until they are queued. The reader is made
    // to queue first, so serving threads in order of arrival would give "reader" first, and only a
    // preference for writers gives the expected order.
    ASSERT_EQ(lock.Lock(RWMutex::kLockTypeWrite), 1);
    std::thread reader([&] {
        ASSERT_GE(lock.Lock(RWMutex::kLockTypeRead, In(20000)), 1);
        note("reader");
        lock.Unlock();
    });
    ASSERT_TRUE(Eventually([&] { return lock.GetCounts().readersWaiting == 1; }));
    std::thread writer([&] {
        ASSERT_EQ(lock.Lock(RWMutex::kLockTypeWrite, In(20000)), 1);
        // Noted while the lock is still held, so the recorded order is the order in which the lock
        // was granted.
        note("writer");
        lock.Unlock();
    });
    ASSERT_TRUE(Eventually([&] { return lock.GetCounts().writersWaiting == 1; }));
    EXPECT_EQ(lock.Unlock(), 0);
    writer.join();
    reader.join();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "writer");
    EXPECT_EQ(order[1], "reader");
}

TEST_P(RWMutexForms, StressKeepsWritersExclusive) {
    const RWMutexParameters params = Params();
    RWMutex lock(&params);
    // A plain int on purpose: only the write lock protects it, so two writers at once could lose
    // an increment and spoil the final total.
    int shared = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // About a third of the turns write. Over 300 consecutive values of i, each thread
                // meets a multiple of three exactly 100 times, whatever its t, so six threads make
                // 600 writes.
                if ((t + i) % 3 == 0) {
                    if (lock.Lock(RWMutex::kLockTypeWrite, In(20000)) != 1) {
                        bad = true;
                        // Skips the Unlock at the end of the loop, because this turn obtained no
                        // lock.
                        continue;
                    }
                    // Only writers change this counter. A writer must find it at 0, and so must a
                    // reader, since either would otherwise be inside together with a writer.
                    if (inside.fetch_add(1) != 0) {
                        bad = true;
                    }
                    ++shared;
                    inside.fetch_sub(1);
                } else {
                    if (lock.Lock(RWMutex::kLockTypeRead, In(20000)) < 1) {
                        bad = true;
                        continue;
                    }
                    if (inside.load() != 0) {
                        bad = true;
                    }
                    (void)shared;
                }
                // Serves both branches: Unlock takes no type and releases whichever kind this
                // thread holds.
                lock.Unlock();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(shared, 600);
    const RWMutex::Counts counts = lock.GetCounts();
    // With all threads joined, nothing may be left holding or waiting. A remainder here would mean
    // that some path did not undo its count.
    EXPECT_EQ(counts.readersHolding + counts.readersWaiting + counts.writersWaiting, 0);
    EXPECT_FALSE(counts.writerHolding);
}

INSTANTIATE_TEST_SUITE_P(Both, RWMutexForms, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "InProcess" : "Private"; });

} // namespace
