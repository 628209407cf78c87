#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread/Mutex.h"
#include "base/thread/Semaphore.h"
#include "base/thread/ThreadTime.h"

namespace Vey::Thread {

// A condition variable made of two semaphores and a mutex (used inside the read/write lock).
class Condition {
public:
    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // False when already initialised or when a part cannot be created.
    bool Init(bool intraProcess = true);
    // The caller holds mutex. 0 once signalled, -2 on time-out, -1 on error; the mutex is held
    // again on every return except a failure to re-lock it.
    int Wait(Mutex* mutex, ThreadTime deadline = kTimeoutForever);
    // Wakes one waiter or all; false only when the internal locks fail.
    bool Signal(bool broadcast = false);

private:
    std::atomic<int32_t> mWaitersBlocked{0};
    int32_t mWaitersToUnblock = 0; // under mUnblockLock
    int32_t mWaitersGone = 0;      // under mUnblockLock
    Semaphore mBlockQueue{nullptr, false};
    Semaphore mBlockLock{nullptr, false};
    Mutex mUnblockLock{nullptr, false};
    bool mInitialised = false;
};

} // namespace Vey::Thread
