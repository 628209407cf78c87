#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread/ThreadPlatform.h"
#include "base/thread/ThreadTime.h"

namespace Vey::Thread {

struct SemaphoreParameters {
    int32_t initialCount = 0; // negative values are taken as 0
    int32_t maxCount = 0x7FFFFFFF;
    bool intraProcess = true;
    // Semaphores are only ever process-private here; the name is kept for callers that pass one.
    const char* name = nullptr;
};

// A counting semaphore. The intra-process form keeps its count in an atomic integer and touches
// the system semaphore only to block or to wake.
class Semaphore {
public:
    explicit Semaphore(const SemaphoreParameters* parameters = nullptr, bool useDefaults = true);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // False for a missing record, a semaphore already initialised, or a failed creation.
    bool Init(const SemaphoreParameters* parameters);
    // Count after the wait (never negative), -2 on time-out, -1 on failure.
    int Wait(ThreadTime deadline = kTimeoutForever);
    // Count after the post (never negative); -1 when it would exceed the maximum.
    int Post(int count = 1);
    int GetCount() const;

private:
    Platform::KernelSemaphore* mKernel = nullptr;
    std::atomic<int32_t> mCount{0};
    std::atomic<int32_t> mSurplus{0};
    int32_t mMaxCount = 0x7FFFFFFF;
    bool mFast = true;
};

} // namespace Vey::Thread
