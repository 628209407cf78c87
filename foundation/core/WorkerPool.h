#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/thread/Thread.h"
#include "foundation/core/WorkQueue.h"

namespace vyx::foundation {

// Threads that serve work queues without a kernel: each blocks on one queue and runs its items
// one after another until told to stop. Driven from one thread (start-up and shutdown).
class WorkerPool {
public:
    WorkerPool();
    // Releases what is still held, as release() does.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Sizes the pool for `n` threads across all queues. Called once, before the first start.
    void reserve(size_t n);
    // Starts `count` threads on `queue`, named after the queue, "-" and 0 ... count-1. Threads
    // beyond the reserved size are not started.
    void start(WorkQueueHandle queue, size_t count);
    // Tells every worker to end once its current item is done; blocked workers need
    // wakeAllWorkQueues to notice.
    void requestStop();
    // True when every worker has ended within `milliseconds` from now.
    bool waitForExit(uint64_t milliseconds);
    // Forgets every thread without waiting. A worker still running keeps what it reads alive
    // until it ends and stops at its next check.
    void release();

    size_t started() const { return static_cast<size_t>(mStarted); }

    struct WorkerContext;

private:
    std::vector<Vey::Thread::Thread> mThreads;
    std::vector<std::shared_ptr<WorkerContext>> mWorkers;
    uint64_t mStarted = 0;
};

} // namespace vyx::foundation
