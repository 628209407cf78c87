/*
 * A counting semaphore with two ways of working, chosen once in Init. In the fast mode mCount is a
 * signed balance: above zero it is free units, below zero it is waiters that have gone to block,
 * and the system semaphore carries nothing but wake-ups. In the other mode the system semaphore
 * holds the units and mCount follows it for reporting. Wait and Post return an error until Init
 * has created the system semaphore.
 */
#include "base/thread/Semaphore.h"

#include <algorithm>

namespace Vey::Thread {

namespace {
constexpr int32_t kFastKernelMax = 0x3FFFFFFF;
}

Semaphore::Semaphore(const SemaphoreParameters* parameters, bool useDefaults) {
    if (parameters != nullptr) {
        Init(parameters);
    } else if (useDefaults) {
        const SemaphoreParameters defaults;
        Init(&defaults);
    }
}

Semaphore::~Semaphore() {
    if (mKernel != nullptr) {
        Platform::KernelSemaphoreDestroy(mKernel);
    }
}

bool Semaphore::Init(const SemaphoreParameters* parameters) {
    if (parameters == nullptr || mKernel != nullptr) {
        return false;
    }
    const int32_t initial = std::max(parameters->initialCount, 0);
    mMaxCount = std::max(parameters->maxCount, 1);
    mFast = parameters->intraProcess;
    mCount.store(initial);
    mSurplus.store(0);
    // The units live in mCount here, so the system semaphore starts empty; starting it at the
    // initial count would let waiters through twice.
    if (mFast) {
        mKernel = Platform::KernelSemaphoreCreate(0, kFastKernelMax);
    } else {
        mKernel = Platform::KernelSemaphoreCreate(std::min(initial, mMaxCount), mMaxCount);
    }
    return mKernel != nullptr;
}

int Semaphore::GetCount() const {
    return std::max(mCount.load(), 0);
}

int Semaphore::Wait(ThreadTime deadline) {
    if (mKernel == nullptr) {
        return kResultError;
    }
    if (!mFast) {
        const int result = Platform::KernelSemaphoreWait(mKernel, deadline);
        if (result != 0) {
            return result;
        }
        return std::max(mCount.fetch_sub(1) - 1, 0);
    }
    // With an old count of 1 or more, a unit was taken without a system call. From 0 the count
    // becomes -1, which tells Post that one waiter needs a wake-up.
    if (mCount.fetch_sub(1) >= 1) {
        return std::max(mCount.load(), 0);
    }
    const int result = Platform::KernelSemaphoreWait(mKernel, deadline);
    if (result == 0) {
        return std::max(mCount.load(), 0);
    }
    // Take the decrement back; if a post already counted this waiter, the system semaphore holds
    // a unit meant for it, which is recorded as surplus instead.
    int32_t current = mCount.load();
    for (;;) {
        if (current >= 0) {
            mSurplus.fetch_add(1);
            break;
        }
        // A failed exchange reloads current, so a post that arrives in between is noticed by the
        // test above.
        if (mCount.compare_exchange_weak(current, current + 1)) {
            break;
        }
    }
    return result == kResultTimeout ? kResultTimeout : kResultError;
}

int Semaphore::Post(int count) {
    if (mKernel == nullptr) {
        return kResultError;
    }
    if (count < 1) {
        return GetCount();
    }
    if (!mFast) {
        // Subtracting from the maximum avoids the overflow that adding to the count could cause.
        // With a maximum of 10 and 8 units present, posting 3 fails because 7 is less than 8.
        if (mMaxCount - count < mCount.load()) {
            return kResultError;
        }
        const int32_t after = mCount.fetch_add(count) + count;
        if (!Platform::KernelSemaphoreRelease(mKernel, count)) {
            mCount.fetch_sub(count);
            return kResultError;
        }
        return std::max(after, 0);
    }
    // Units left behind by waiters that gave up satisfy blocked waiters first.
    if (mSurplus.load() > 0 && mCount.load() < 0) {
        int32_t surplus = mSurplus.exchange(0);
        int32_t current = mCount.load();
        while (surplus > 0 && current < 0) {
            // A count of -3 with a surplus of 2 becomes -1; whatever is not applied is put back
            // below.
            const int32_t applied = std::min(surplus, -current);
            if (mCount.compare_exchange_weak(current, current + applied)) {
                surplus -= applied;
                break;
            }
        }
        if (surplus > 0) {
            mSurplus.fetch_add(surplus);
        }
    }
    if (mMaxCount - count < mCount.load()) {
        return kResultError;
    }
    const int32_t before = mCount.fetch_add(count);
    // Only blocked waiters need the system semaphore. From -2, a post of 5 wakes 2 and leaves 3
    // units, the value returned.
    if (before < 0) {
        const int32_t wake = std::min(count, -before);
        if (!Platform::KernelSemaphoreRelease(mKernel, wake)) {
            return kResultError;
        }
    }
    return std::max(before + count, 0);
}

} // namespace Vey::Thread
