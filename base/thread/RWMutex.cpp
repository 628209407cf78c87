/*
 * Builds a shared/exclusive lock from one mutex and two conditions. mMutex guards the counters and
 * mWriter and is held only during bookkeeping, not while the read or write lock itself is held.
 * Lock waits on the condition for its type until the state allows entry, and Unlock changes the
 * state and signals whoever may go next.
 */
#include "base/thread/RWMutex.h"

namespace Vey::Thread {

RWMutex::RWMutex(const RWMutexParameters* parameters, bool useDefaults) {
    if (parameters != nullptr) {
        Init(parameters);
    } else if (useDefaults) {
        const RWMutexParameters defaults;
        Init(&defaults);
    }
}

bool RWMutex::Init(const RWMutexParameters* parameters) {
    if (parameters == nullptr || mInitialised) {
        return false;
    }
    // No name is given, so the mutex takes its in-process form even when intraProcess is false.
    const MutexParameters lock(parameters->intraProcess);
    mInitialised = mMutex.Init(&lock) && mReadCondition.Init(parameters->intraProcess) &&
                   mWriteCondition.Init(parameters->intraProcess);
    return mInitialised;
}

int RWMutex::Lock(int type, ThreadTime deadline) {
    if (type != kLockTypeRead && type != kLockTypeWrite) {
        return 0;
    }
    if (!mInitialised || mMutex.Lock() < 0) {
        return kResultError;
    }
    int result = 0;
    if (type == kLockTypeRead) {
        // Tested again after each wake-up, because another writer may have got in before this
        // thread had mMutex back.
        while (mWriter != nullptr) {
            // Raised under mMutex, which Wait releases only after counting the waiter, so Unlock
            // cannot miss a sleeping reader.
            ++mReadersWaiting;
            const int waited = mReadCondition.Wait(&mMutex, deadline);
            --mReadersWaiting;
            if (waited == kResultTimeout) {
                mMutex.Unlock();
                return kResultTimeout;
            }
        }
        result = ++mReadersHolding;
    } else {
        // The test ignores who holds the lock, so a caller must not already hold it in either
        // mode, or it waits for itself.
        while (mReadersHolding > 0 || mWriter != nullptr) {
            ++mWritersWaiting;
            const int waited = mWriteCondition.Wait(&mMutex, deadline);
            --mWritersWaiting;
            if (waited == kResultTimeout) {
                // A release may have signalled this writer just as it gave up; readers waiting
                // for it to pass would otherwise sleep on with the lock free.
                if (mWriter == nullptr && mWritersWaiting == 0 && mReadersWaiting > 0) {
                    mReadCondition.Signal(true);
                }
                mMutex.Unlock();
                return kResultTimeout;
            }
        }
        mWriter = GetThreadId();
        result = 1;
    }
    mMutex.Unlock();
    return result;
}

int RWMutex::Unlock() {
    if (!mInitialised || mMutex.Lock() < 0) {
        return kResultError;
    }
    // A writer and readers never hold the lock together, so mWriter alone tells which kind of hold
    // ends here.
    if (mWriter != nullptr) {
        mWriter = nullptr;
    } else if (mReadersHolding > 0) {
        const int remaining = --mReadersHolding;
        if (remaining > 0) {
            mMutex.Unlock();
            return remaining;
        }
    } else {
        mMutex.Unlock();
        return kResultError; // nothing was held
    }
    // One writer is enough, as only one can enter; readers are all woken because they can share.
    // They proceed once mMutex is released below.
    if (mWritersWaiting > 0) {
        mWriteCondition.Signal(false);
    } else if (mReadersWaiting > 0) {
        mReadCondition.Signal(true);
    }
    mMutex.Unlock();
    return 0;
}

RWMutex::Counts RWMutex::GetCounts() {
    // Stays all zero when the lock is not initialised or mMutex cannot be taken.
    Counts counts{};
    if (!mInitialised || mMutex.Lock() < 0) {
        return counts;
    }
    counts = {mReadersWaiting, mWritersWaiting, mReadersHolding, mWriter != nullptr};
    mMutex.Unlock();
    return counts;
}

} // namespace Vey::Thread
