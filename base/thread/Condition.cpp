/*
 * Implements waiting and signalling with counters around a queue semaphore. Waiters count
 * themselves in mWaitersBlocked and sleep on mBlockQueue; Signal moves some of them to
 * mWaitersToUnblock and posts that many times. mUnblockLock guards the bookkeeping, and mBlockLock
 * is a gate that Signal closes and the last released waiter opens again.
 */
#include "base/thread/Condition.h"

namespace Vey::Thread {

namespace {
constexpr int32_t kGoneLimit = 0x3FFFFFFF;
}

bool Condition::Init(bool intraProcess) {
    if (mInitialised) {
        return false;
    }
    SemaphoreParameters queue;
    // The queue starts empty so that waiters sleep, while the gate starts at 1, which means open.
    queue.initialCount = 0;
    queue.maxCount = 0x7FFFFFFF;
    queue.intraProcess = intraProcess;
    SemaphoreParameters gate = queue;
    gate.initialCount = 1;
    const MutexParameters lock(intraProcess);
    if (!mBlockQueue.Init(&queue) || !mBlockLock.Init(&gate) || !mUnblockLock.Init(&lock)) {
        return false;
    }
    mInitialised = true;
    return true;
}

int Condition::Wait(Mutex* mutex, ThreadTime deadline) {
    if (!mInitialised || mutex == nullptr) {
        return kResultError;
    }
    // Counted before the mutex is released, so a signal sent once the mutex is free already sees
    // this waiter.
    mWaitersBlocked.fetch_add(1);
    // Gives up one level of a recursive mutex, so the caller must hold it exactly once.
    mutex->Unlock();
    const int waitResult = mBlockQueue.Wait(deadline);

    int32_t signalsWereLeft = 0;
    if (mUnblockLock.Lock() < 0) {
        mutex->Lock();
        return kResultError;
    }
    signalsWereLeft = mWaitersToUnblock;
    if (signalsWereLeft != 0) {
        --mWaitersToUnblock;
    } else if (++mWaitersGone == kGoneLimit) {
        // Keep the counters from overflowing when many waiters time out without signals.
        mBlockLock.Wait();
        mWaitersBlocked.fetch_sub(mWaitersGone);
        mBlockLock.Post();
        mWaitersGone = 0;
    }
    mUnblockLock.Unlock();
    if (signalsWereLeft == 1) {
        mBlockLock.Post(); // the last waiter of a signal lets the next signal start
    }
    if (mutex->Lock() < 0) {
        return kResultError;
    }
    return waitResult < 0 ? waitResult : 0;
}

bool Condition::Signal(bool broadcast) {
    if (!mInitialised || mUnblockLock.Lock() < 0) {
        return false;
    }
    int32_t signals = 0;
    if (mWaitersToUnblock != 0) {
        // An earlier signal is still being delivered.
        const int32_t blocked = mWaitersBlocked.load();
        if (blocked == 0) {
            mUnblockLock.Unlock();
            return true;
        }
        if (broadcast) {
            signals = mWaitersBlocked.exchange(0);
            mWaitersToUnblock += signals;
        } else {
            signals = 1;
            ++mWaitersToUnblock;
            mWaitersBlocked.fetch_sub(1);
        }
    } else if (mWaitersBlocked.load() > mWaitersGone) {
        // Starts a new delivery. The previous last waiter frees mUnblockLock before it posts the
        // gate, so this may briefly wait for that post.
        if (mBlockLock.Wait() < 0) {
            mUnblockLock.Unlock();
            return false;
        }
        // Waiters that left without a signal are still counted as blocked. With 3 blocked and 1
        // gone, a broadcast must post 2.
        if (mWaitersGone != 0) {
            mWaitersBlocked.fetch_sub(mWaitersGone);
            mWaitersGone = 0;
        }
        if (broadcast) {
            signals = mWaitersBlocked.exchange(0);
        } else {
            signals = 1;
            mWaitersBlocked.fetch_sub(1);
        }
        mWaitersToUnblock = signals;
    } else {
        mUnblockLock.Unlock();
        return true; // nobody is waiting
    }
    mUnblockLock.Unlock();
    // Posted after mWaitersToUnblock is set, so a woken waiter finds its signal counted.
    mBlockQueue.Post(signals);
    return true;
}

} // namespace Vey::Thread
