/*
 * Runs a fixed set of threads that each take items from one queue and execute them in turn.
 * reserve sets the number of slots, and start fills them, pairing each thread with a context both
 * sides share. A worker ends when its running flag is cleared or its queue closes, so an orderly
 * shutdown is requestStop, a wake of the queues, waitForExit, then release.
 */
#include "foundation/core/WorkerPool.h"

#include <atomic>
#include <string>

#include "base/thread/ThreadTime.h"
#include "foundation/core/detail/WorkQueueInternal.h"

namespace vyx::foundation {

// Owned jointly by the pool and the worker thread, so a worker that outlives release() still
// reads live memory.
struct WorkerPool::WorkerContext {
    WorkQueueHandle queue;
    detail::WorkQueue* pinned = nullptr;
    std::atomic<int32_t> running{1};
};

namespace {

using Context = WorkerPool::WorkerContext;

intptr_t workerMain(void* argument) {
    // The thread's own share of its context, dropped when the routine returns.
    const std::unique_ptr<std::shared_ptr<Context>> holder(static_cast<std::shared_ptr<Context>*>(argument));
    Context& context = **holder;
    WorkItem item;
    bool closed = false;
    // The flag is checked between items, so an item that has begun runs to its end and items still
    // queued stay there. `closed` ends the loop even while the flag is still 1.
    while (context.running.load(std::memory_order_acquire) != 0 && !closed) {
        if (detail::waitAndTake(context.pinned, item, context.running, closed)) {
            item.execute();
        }
        item.reset();
    }
    return 0;
}

} // namespace

WorkerPool::WorkerPool() = default;

WorkerPool::~WorkerPool() {
    release();
}

void WorkerPool::reserve(size_t n) {
    mThreads = std::vector<Vey::Thread::Thread>(n);
    mWorkers = std::vector<std::shared_ptr<WorkerContext>>(n);
    mStarted = 0;
}

void WorkerPool::start(WorkQueueHandle queue, size_t count) {
    detail::WorkQueue* pinned = detail::pinWorkQueue(queue);
    const std::string queueName = queue.name();
    for (size_t i = 0; i < count && mStarted < mThreads.size(); ++i) {
        // Slots are counted over all calls, name suffixes per call: after reserve(3), start on "a"
        // with 2 and on "b" with 2 gives "a-0", "a-1" and "b-0", and then no slot is left.
        const size_t slot = static_cast<size_t>(mStarted++);
        auto context = std::make_shared<WorkerContext>();
        context->queue = queue;
        context->pinned = pinned;
        mWorkers[slot] = context;
        if (pinned == nullptr) {
            continue; // no such queue: nothing to serve
        }
        const std::string name = queueName + "-" + std::to_string(i);
        Vey::Thread::ThreadParameters parameters;
        parameters.name = name.c_str();
        // The thread routine takes a bare pointer, so the share travels as a heap-allocated
        // shared_ptr that workerMain takes over and deletes.
        auto* share = new std::shared_ptr<WorkerContext>(context);
        if (mThreads[slot].Begin(&workerMain, share, &parameters, Vey::Thread::GetThreadGlobal()) ==
            nullptr) {
            delete share; // the thread never started, so it never took its share
        }
    }
}

void WorkerPool::requestStop() {
    for (size_t i = 0; i < mStarted; ++i) {
        if (mWorkers[i]) {
            mWorkers[i]->running.exchange(0);
        }
    }
}

bool WorkerPool::waitForExit(uint64_t milliseconds) {
    // One deadline covers all workers: 500 ms for three workers means about 500 ms in total, not
    // 1500.
    const Vey::Thread::ThreadTime deadline = Vey::Thread::GetThreadTime() + milliseconds;
    for (size_t i = 0; i < mStarted; ++i) {
        Vey::Thread::Thread& thread = mThreads[i];
        if (thread.GetRecord() == nullptr) {
            continue; // never started
        }
        if (thread.WaitForEnd(deadline) != Vey::Thread::kThreadStatusEnded) {
            return false;
        }
    }
    return true;
}

void WorkerPool::release() {
    for (size_t i = 0; i < mStarted; ++i) {
        if (mWorkers[i]) {
            // The flag must fall before the wake; a worker woken first could still read 1 and go
            // back to waiting.
            mWorkers[i]->running.exchange(0);
        }
        Vey::Thread::Thread& thread = mThreads[i];
        if (thread.GetRecord() != nullptr && thread.GetStatus() != Vey::Thread::kThreadStatusEnded) {
            thread.Wake();
            if (mWorkers[i] && mWorkers[i]->pinned != nullptr) {
                detail::wakeQueue(mWorkers[i]->pinned);
            }
        }
    }
    mThreads.clear();
    mThreads.shrink_to_fit();
    mWorkers.clear();
    mWorkers.shrink_to_fit();
    mStarted = 0;
}

} // namespace vyx::foundation
