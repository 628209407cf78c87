#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "foundation/core/WorkItem.h"

namespace vyx::foundation {

struct WorkQueueSpec {
    std::string name;          // empty: named "q" + index
    uint64_t capacityHint = 0; // entries reserved at creation when not 0
};

// What became of a posted item.
enum class PostResult {
    Posted,       // queued; a consumer will run it
    QueueClosed,  // the queues no longer accept work: dropped unrun
    UnknownQueue, // the handle names no queue: dropped unrun
};

// Index of a named work queue; -1 names none. Meaningful only while the queue table exists.
class WorkQueueHandle {
public:
    constexpr WorkQueueHandle() noexcept = default;
    constexpr explicit WorkQueueHandle(int64_t index) noexcept : mIndex(index) {}

    static WorkQueueHandle fromName(const std::string& name);

    constexpr int64_t index() const noexcept { return mIndex; }
    // The queue's name; empty for a handle that names no queue.
    std::string name() const;
    // The handle names a queue and the queues accept work.
    bool isValid() const;

    // Appends the item and wakes one waiting consumer. Dropped unrun, and said so, when the queues
    // no longer accept work or the handle names no queue.
    [[nodiscard]] PostResult post(WorkItem item) const;
    // Waits at most once when the queue is empty; moves the oldest item into `item`.
    bool waitAndTake(WorkItem& item) const;
    // Moves up to `n` of the oldest items to the end of `out`, in queue order.
    size_t takeUpTo(std::vector<WorkItem>& out, size_t n = kAll) const;

    static constexpr size_t kAll = std::numeric_limits<size_t>::max();

    friend constexpr bool operator==(WorkQueueHandle a, WorkQueueHandle b) noexcept {
        return a.mIndex == b.mIndex;
    }

private:
    int64_t mIndex = -1;
};

// Builds the process's queue table once; false when one exists.
[[nodiscard]] bool initWorkQueues(const std::vector<WorkQueueSpec>& specs);
int64_t findWorkQueue(const std::string& name);
bool isValidWorkQueue(int64_t index);
bool workQueuesAccepting();
// From now on posts are dropped; queued items stay and may still be taken.
void stopAcceptingWork();
// Wakes every consumer blocked in waitAndTake.
void wakeAllWorkQueues();
// Wakes every consumer and destroys the queues with their unrun items.
void destroyWorkQueues();

} // namespace vyx::foundation
