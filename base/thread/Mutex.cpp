/*
 * Provides a recursive mutex over either an in-process critical section or a named system lock.
 * Init picks the form, and Lock and Unlock keep the owner tag and nesting count for both. Only the
 * holder changes these two fields: they are set after the system lock is taken and updated before
 * it is given back.
 */
#include "base/thread/Mutex.h"

#include <cstring>

namespace Vey::Thread {

namespace {

// A value unique to each live thread, cheap to read.
uintptr_t CurrentOwnerTag() {
    // The variable's address is the tag. It is never 0, which leaves 0 free to mean no owner.
    static thread_local char tag;
    return reinterpret_cast<uintptr_t>(&tag);
}

} // namespace

ThreadTime GetThreadTime() {
    // Deadlines use this shifted scale: 50 ms from now is GetThreadTime() + 50, whereas a raw
    // monotonic value would already be past.
    return Platform::MonotonicMilliseconds() + 10000;
}

MutexParameters::MutexParameters(bool intraProcessIn, const char* nameIn) : intraProcess(intraProcessIn) {
    if (nameIn != nullptr) {
        // Copies at most 127 characters; the zero-filled array supplies the terminator.
        std::strncpy(name, nameIn, sizeof(name) - 1);
    }
}

Mutex::Mutex(const MutexParameters* parameters, bool useDefaults) {
    if (parameters != nullptr) {
        Init(parameters);
    } else if (useDefaults) {
        const MutexParameters defaults;
        Init(&defaults);
    }
}

Mutex::~Mutex() {
    if (!mInitialised) {
        return;
    }
    if (mNamed != nullptr) {
        Platform::NamedLockClose(mNamed);
    } else {
        Platform::CriticalSectionDestroy(&mSection);
    }
}

bool Mutex::Init(const MutexParameters* parameters) {
    if (mInitialised || parameters == nullptr) {
        return false;
    }
    mIntraProcess = parameters->intraProcess;
    if (!mIntraProcess && parameters->name[0] != '\0') {
        mNamed = Platform::NamedLockOpen(parameters->name);
        mInitialised = mNamed != nullptr;
    } else {
        // An unnamed inter-process mutex can only be reached from this process.
        mInitialised = Platform::CriticalSectionInit(&mSection);
    }
    return mInitialised;
}

bool Mutex::HasLock() const {
    // Relaxed order is enough, since a thread only looks for its own tag, which it stored itself.
    return mOwner.load(std::memory_order_relaxed) == CurrentOwnerTag();
}

int Mutex::Lock(ThreadTime deadline) {
    if (!mInitialised) {
        return kResultError;
    }
    const uintptr_t self = CurrentOwnerTag();
    if (mNamed != nullptr) {
        // The system lock is not recursive: nested locks only count.
        if (mOwner.load(std::memory_order_relaxed) != self) {
            const int result = Platform::NamedLockAcquire(mNamed, deadline);
            if (result != 0) {
                return result;
            }
        }
    } else if (deadline == kTimeoutForever) {
        Platform::CriticalSectionEnter(&mSection);
    } else {
        // Polls once per millisecond. The first try comes before the time check, so a past
        // deadline still takes a free lock.
        while (!Platform::CriticalSectionTryEnter(&mSection)) {
            if (GetThreadTime() >= deadline) {
                return kResultTimeout;
            }
            Platform::SleepMilliseconds(1);
        }
    }
    mOwner.store(self, std::memory_order_relaxed);
    return ++mLockCount;
}

int Mutex::Unlock() {
    if (!mInitialised || !HasLock() || mLockCount <= 0) {
        return kResultError;
    }
    // Kept in a local because mLockCount belongs to the next holder once the system lock is
    // released.
    const int remaining = --mLockCount;
    if (remaining == 0) {
        // Cleared before the release; afterwards it could wipe the next holder's tag.
        mOwner.store(0, std::memory_order_relaxed);
    }
    if (mNamed != nullptr) {
        if (remaining == 0) {
            Platform::NamedLockRelease(mNamed);
        }
    } else {
        // Left once per Lock, since each nested Lock also entered the section.
        Platform::CriticalSectionLeave(&mSection);
    }
    return remaining;
}

} // namespace Vey::Thread
