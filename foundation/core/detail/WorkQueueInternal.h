#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/core/WorkQueue.h"

namespace vyx::foundation::detail {

struct WorkQueue;

// The queue a handle names, kept alive for the rest of the process even after
// destroyWorkQueues, so a consumer that outlives the table never touches freed memory.
// Null when the handle names no queue.
WorkQueue* pinWorkQueue(WorkQueueHandle handle);

// waitAndTake for a pinned queue that does not wait while `keepGoing` is 0. The flag is read under
// the queue's mutex, so a stop request followed by wakeAllWorkQueues is never missed. `closed` is
// set when the queue was destroyed and will never hold an item again.
bool waitAndTake(WorkQueue* queue, WorkItem& item, const std::atomic<int32_t>& keepGoing, bool& closed);

// Wakes every consumer waiting on one queue.
void wakeQueue(WorkQueue* queue);

} // namespace vyx::foundation::detail
