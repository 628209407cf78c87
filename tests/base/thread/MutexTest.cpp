/*
 * Exercises a recursive mutex in its in-process and named forms: nesting counts, deadlines,
 * hand-over between threads, and sharing with a forked process. In these tests Lock returns the
 * caller's new nesting count, or -2 when the deadline passes, and Unlock returns the count that
 * remains. Since a thread can lock again what it already holds, contention has to come from
 * elsewhere, so the tests use Holder, extra threads or a child process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/thread/Mutex.h"
#include "base/thread/Thread.h"

namespace {

using namespace Vey::Thread;

// Holds a mutex on another thread until released, so that contention is certain.
class Holder {
public:
    // Returns only after the helper thread owns the mutex. Lock and Unlock both run on that thread
    // because ownership belongs to the locking thread. The flags checked by the waits keep a
    // notification from being lost if it comes before the other side waits.
    explicit Holder(Mutex& mutex)
        : mThread([this, &mutex] {
              mutex.Lock();
              {
                  std::lock_guard<std::mutex> hold(mGate);
                  mLocked = true;
              }
              mChanged.notify_all();
              std::unique_lock<std::mutex> hold(mGate);
              mChanged.wait(hold, [this] { return mRelease; });
              mutex.Unlock();
          }) {
        std::unique_lock<std::mutex> hold(mGate);
        mChanged.wait(hold, [this] { return mLocked; });
    }
    // Joins the helper thread, so the mutex has been released by the time destruction finishes.
    ~Holder() {
        {
            std::lock_guard<std::mutex> hold(mGate);
            mRelease = true;
        }
        mChanged.notify_all();
        mThread.join();
    }

private:
    std::mutex mGate;
    std::condition_variable mChanged;
    bool mLocked = false;
    bool mRelease = false;
    // Must stay the last member: members are initialized in declaration order, and the thread uses
    // the gate, the condition and both flags as soon as it starts.
    std::thread mThread;
};

TEST(ThreadTime, StartsAboveTenThousandAndNeverGoesBack) {
    const ThreadTime first = GetThreadTime();
    EXPECT_GE(first, 10000u);
    EXPECT_GE(GetThreadTime(), first);
}

TEST(Mutex, RecursiveLockCounts) {
    Mutex mutex;
    EXPECT_EQ(mutex.Lock(), 1);
    EXPECT_EQ(mutex.Lock(kTimeoutNone), 2);
    // Deadlines are absolute points on the GetThreadTime clock, not durations.
    EXPECT_EQ(mutex.Lock(GetThreadTime() + 10), 3);
    EXPECT_EQ(mutex.GetLockCount(), 3);
    EXPECT_EQ(mutex.Unlock(), 2);
    EXPECT_EQ(mutex.Unlock(), 1);
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_FALSE(mutex.HasLock());
}

TEST(Mutex, UnlockWithoutHoldingIsAnError) {
    Mutex mutex;
    EXPECT_EQ(mutex.Unlock(), -1);
    // The failed Unlock must leave the count untouched, so the first Lock afterwards still returns
    // 1.
    EXPECT_EQ(mutex.Lock(), 1);
    EXPECT_EQ(mutex.Unlock(), 0);
}

struct DeadlineCase {
    const char* label;
    bool past; // a deadline already behind us behaves like 0
    uint64_t waitMs;
};

class MutexForms : public ::testing::TestWithParam<bool> {
protected:
    MutexParameters Params() {
        if (GetParam()) {
            return MutexParameters(true);
        }
        // The process id in the name keeps test runs going on at the same time from sharing one
        // mutex.
        char name[64];
        std::snprintf(name, sizeof(name), "vey-mutex-test-%d", int(getpid()));
        return MutexParameters(false, name);
    }
};

TEST_P(MutexForms, DeadlinesTimeOutWhileAnotherThreadHolds) {
    const MutexParameters params = Params();
    Mutex mutex(&params);
    Holder holder(mutex);
    const DeadlineCase cases[] = {{"zero", false, 0}, {"past", true, 0}, {"50ms", false, 50}};
    for (const auto& c : cases) {
        // A case that is neither past nor has a wait time keeps kTimeoutNone, a single try without
        // waiting.
        ThreadTime deadline = kTimeoutNone;
        if (c.past) {
            deadline = GetThreadTime() - 5000;
        } else if (c.waitMs > 0) {
            deadline = GetThreadTime() + c.waitMs;
        }
        EXPECT_EQ(mutex.Lock(deadline), -2) << c.label;
        if (c.waitMs > 0) {
            // It gives up only once the deadline has been reached.
            EXPECT_GE(GetThreadTime(), deadline) << c.label;
        }
        EXPECT_FALSE(mutex.HasLock()) << c.label;
    }
}

TEST_P(MutexForms, ForeverWaitsForTheHolder) {
    const MutexParameters params = Params();
    Mutex mutex(&params);
    auto holder = std::make_unique<Holder>(mutex);
    std::atomic<int> result{0};
    std::thread waiter([&] {
        // Minus one as a deadline stands for waiting without limit. The second Lock raises the
        // count to 2, so two Unlock calls are needed before the main thread can lock again.
        result = mutex.Lock(static_cast<ThreadTime>(-1));
        EXPECT_EQ(mutex.Lock(), 2);
        mutex.Unlock();
        mutex.Unlock();
    });
    holder.reset(); // lets go; the waiter then gets the lock
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(mutex.Lock(kTimeoutNone), 1);
    EXPECT_EQ(mutex.Unlock(), 0);
}

INSTANTIATE_TEST_SUITE_P(Both, MutexForms, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "InProcess" : "Named"; });

TEST(Mutex, NamedMutexIsSharedWithAnotherProcess) {
    char name[64];
    std::snprintf(name, sizeof(name), "vey-mutex-shared-%d", int(getpid()));
    const MutexParameters params(false, name);
    Mutex mutex(&params);
    ASSERT_EQ(mutex.Lock(), 1);
    auto childResult = [&] {
        const pid_t child = fork();
        if (child == 0) {
            // The child makes its own Mutex from the same parameters, so only the shared name
            // connects it to the one the parent holds.
            Mutex other(&params);
            const int locked = other.Lock(kTimeoutNone);
            if (locked == 1) {
                other.Unlock();
            }
            // Leaves at once, without running the exit handlers and stream flushing inherited from
            // the parent. The exit code carries the outcome: 2 for a time-out, 1 for a lock
            // obtained, 3 for anything else.
            _exit(locked == -2 ? 2 : locked == 1 ? 1 : 3);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(childResult(), 2); // held here: the other process times out
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_EQ(childResult(), 1); // free: the other process gets it
}

TEST(Mutex, AutoMutexUnlocksAtScopeEnd) {
    Mutex mutex;
    {
        AutoMutex guard(mutex);
        EXPECT_EQ(mutex.GetLockCount(), 1);
    }
    EXPECT_FALSE(mutex.HasLock());
    // Needs a second thread, because on this one a recursive Lock would succeed even if the guard
    // had kept the mutex.
    std::thread other([&] {
        EXPECT_EQ(mutex.Lock(kTimeoutNone), 1);
        mutex.Unlock();
    });
    other.join();
}

} // namespace
