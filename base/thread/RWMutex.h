#pragma once

#include <cstdint>

#include "base/thread/Condition.h"
#include "base/thread/Mutex.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadTime.h"

namespace Vey::Thread {

struct RWMutexParameters {
    bool intraProcess = true;
};

// A read/write lock. Waiting writers do not hold back new readers, but a release wakes a waiting
// writer before waiting readers.
class RWMutex {
public:
    enum LockType : int { kLockTypeNone = 0, kLockTypeRead = 1, kLockTypeWrite = 2 };

    explicit RWMutex(const RWMutexParameters* parameters = nullptr, bool useDefaults = true);
    ~RWMutex() = default;
    RWMutex(const RWMutex&) = delete;
    RWMutex& operator=(const RWMutex&) = delete;

    bool Init(const RWMutexParameters* parameters);

    // Read: the number of readers now holding it. Write: 1. Any other type: 0 without locking.
    // -2 on time-out.
    int Lock(int type, ThreadTime deadline = kTimeoutForever);
    // Readers still holding it (0 when the lock became free); -1 when it was not held.
    int Unlock();

    struct Counts {
        int32_t readersWaiting;
        int32_t writersWaiting;
        int32_t readersHolding;
        bool writerHolding;
    };
    // A snapshot for diagnostics.
    Counts GetCounts();

private:
    int32_t mReadersWaiting = 0;
    int32_t mWritersWaiting = 0;
    int32_t mReadersHolding = 0;
    ThreadId mWriter = nullptr;
    Mutex mMutex{nullptr, false};
    Condition mReadCondition;
    Condition mWriteCondition;
    bool mInitialised = false;
};

} // namespace Vey::Thread
