/*
 * Implements named work queues that live in one global table, reached by index through handles.
 * Posting checks the global accepting flag, then moves the item into the queue's ring under that
 * queue's mutex and wakes one consumer; consumers take the oldest items under the same mutex. The
 * table is published once it is complete and its names and size do not change afterwards, so
 * lookups need no lock. Shutdown unpublishes the table, closes each queue and destroys the items
 * left in it without running them.
 */
#include "foundation/core/WorkQueue.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "base/thread/ThreadAnnotations.h"
#include "foundation/core/detail/WorkQueueInternal.h"

namespace vyx::foundation {

namespace detail {

// Occupied slots run from `head` for `count` places, wrapping at the end of the ring; the other
// slots hold empty items.
struct WorkQueue {
    Vey::Thread::StdMutex mutex;
    std::condition_variable condition;
    // A ring of slots, oldest item at `head`: taking from the front never shifts the others.
    std::vector<WorkItem> ring VEY_GUARDED_BY(mutex);
    size_t head VEY_GUARDED_BY(mutex) = 0;
    size_t count VEY_GUARDED_BY(mutex) = 0;
    bool closed VEY_GUARDED_BY(mutex) = false;
    // Set before the table is published, constant afterwards.
    std::string name;
    int64_t index = 0;

    static constexpr size_t kKeptSlots = 4096;

    size_t size() const VEY_REQUIRES(mutex) { return count; }

    void reserve(size_t n) VEY_REQUIRES(mutex) {
        if (n > ring.size()) {
            grow(n);
        }
    }

    void push(WorkItem& item) VEY_REQUIRES(mutex) {
        // Doubling from 16 keeps the average cost of a push constant.
        if (count == ring.size()) {
            grow(ring.empty() ? 16 : ring.size() * 2);
        }
        // With 16 slots, head 14 and count 5, the sum 19 wraps to slot 3. One subtraction is
        // enough because head is below the ring size and count does not exceed it.
        size_t slot = head + count;
        if (slot >= ring.size()) {
            slot -= ring.size();
        }
        ring[slot] = std::move(item);
        ++count;
    }

    WorkItem& front() VEY_REQUIRES(mutex) { return ring[head]; }

    // Needs a non-empty queue, whose front item has already been moved out: the slot is merely
    // skipped, not cleared.
    void popFront() VEY_REQUIRES(mutex) {
        head = head + 1 == ring.size() ? 0 : head + 1;
        --count;
        if (count == 0) {
            head = 0;
            if (ring.size() > kKeptSlots) {
                std::vector<WorkItem>().swap(ring); // a burst does not pin its memory for good
            }
        }
    }

    // Hands over the whole ring, empty slots included and not in queue order, which is good enough
    // for destroying the items but not for running them.
    std::vector<WorkItem> takeAllItems() VEY_REQUIRES(mutex) {
        std::vector<WorkItem> all;
        all.swap(ring);
        head = 0;
        count = 0;
        return all;
    }

private:
    // Unrolls the ring so that the oldest item lands in slot 0. `capacity` must be at least
    // `count`. With an empty ring the loop does not run, so there is no modulo by zero.
    void grow(size_t capacity) VEY_REQUIRES(mutex) {
        std::vector<WorkItem> bigger(capacity);
        for (size_t i = 0; i < count; ++i) {
            bigger[i] = std::move(ring[(head + i) % ring.size()]);
        }
        ring.swap(bigger);
        head = 0;
    }
};

} // namespace detail

namespace {

using detail::WorkQueue;

struct Table {
    std::unique_ptr<WorkQueue[]> queues;
    size_t size = 0;
    std::unordered_map<std::string, int64_t> names;
};

std::atomic<Table*> gTable{nullptr};
std::atomic<bool> gAccepting{false};

// Serializes initWorkQueues and destroyWorkQueues; posting and taking do not use it.
Vey::Thread::StdMutex& adminMutex() {
    static Vey::Thread::StdMutex mutex;
    return mutex;
}

// Tables are retired, never freed: a post or a consumer racing with destroyWorkQueues may still
// hold a queue of the old table.
std::vector<std::unique_ptr<Table>>& retiredTables() {
    // Allocated and never deleted, so the retired queues also outlive static destruction.
    static auto* retired = new std::vector<std::unique_ptr<Table>>();
    return *retired;
}

WorkQueue* queueAt(int64_t index) {
    Table* table = gTable.load(std::memory_order_acquire);
    // The cast turns a negative index into a huge one, so -1 fails the same range test as an index
    // past the end.
    if (table == nullptr || static_cast<uint64_t>(index) >= table->size) {
        return nullptr;
    }
    return &table->queues[static_cast<size_t>(index)];
}

PostResult postTo(WorkQueue* queue, WorkItem& item) {
    {
        Vey::Thread::LockGuard lock(queue->mutex);
        // Needed besides the accepting flag: a post may pass that test just before
        // destroyWorkQueues clears it, and would otherwise leave its item in a drained queue.
        if (queue->closed) {
            return PostResult::QueueClosed; // destroyed by the caller, outside the lock
        }
        queue->push(item);
    }
    // Signalled after unlocking, so the woken consumer does not run straight into a held mutex.
    queue->condition.notify_one();
    return PostResult::Posted;
}

bool takeOldest(WorkQueue* queue, WorkItem& slot) VEY_REQUIRES(queue->mutex) {
    if (queue->size() == 0) {
        return false;
    }
    slot = std::move(queue->front());
    queue->popFront();
    return true;
}

void wakeAll(WorkQueue* queue) {
    // Taking the mutex orders the wake after any flag change made before it: a consumer that
    // tested its flag under this mutex is then already waiting and receives the broadcast.
    { Vey::Thread::LockGuard lock(queue->mutex); }
    queue->condition.notify_all();
}

} // namespace

namespace detail {

// The pointer stays usable after destroyWorkQueues, because the table is retired; its queue is
// then closed.
WorkQueue* pinWorkQueue(WorkQueueHandle handle) {
    return queueAt(handle.index());
}

bool waitAndTake(WorkQueue* queue, WorkItem& item, const std::atomic<int32_t>& keepGoing, bool& closed) {
    // Whatever `item` still holds is destroyed outside the lock: its destructor may post.
    WorkItem previous = std::move(item);
    Vey::Thread::UniqueLock lock(queue->mutex);
    // Waits at most once, without a loop. A spurious wake, a wakeAll or another consumer being
    // faster makes this return false with `item` empty, so the caller has to test its own
    // conditions and call again.
    if (queue->size() == 0 && !queue->closed && keepGoing.load(std::memory_order_acquire) != 0) {
        lock.wait(queue->condition);
    }
    closed = queue->closed;
    return takeOldest(queue, item);
}

void wakeQueue(WorkQueue* queue) {
    wakeAll(queue);
}

} // namespace detail

WorkQueueHandle WorkQueueHandle::fromName(const std::string& name) {
    const int64_t index = findWorkQueue(name);
    return WorkQueueHandle(isValidWorkQueue(index) ? index : -1);
}

std::string WorkQueueHandle::name() const {
    WorkQueue* queue = queueAt(mIndex);
    return queue != nullptr ? queue->name : std::string();
}

bool WorkQueueHandle::isValid() const {
    return isValidWorkQueue(mIndex) && workQueuesAccepting();
}

PostResult WorkQueueHandle::post(WorkItem item) const {
    WorkQueue* queue = queueAt(mIndex);
    if (queue != nullptr && gAccepting.load(std::memory_order_acquire)) [[likely]] {
        return postTo(queue, item);
    }
    return queue == nullptr ? PostResult::UnknownQueue : PostResult::QueueClosed;
}

bool WorkQueueHandle::waitAndTake(WorkItem& item) const {
    WorkQueue* queue = queueAt(mIndex);
    if (queue == nullptr) {
        return false;
    }
    // A flag that stays 1, so only an item, a closed queue or a wake ends the wait.
    static const std::atomic<int32_t> kAlways{1};
    bool closed = false;
    return detail::waitAndTake(queue, item, kAlways, closed);
}

size_t WorkQueueHandle::takeUpTo(std::vector<WorkItem>& out, size_t n) const {
    if (n == 0) {
        return 0;
    }
    WorkQueue* queue = queueAt(mIndex);
    if (queue == nullptr) {
        return 0;
    }
    Vey::Thread::LockGuard lock(queue->mutex);
    // Limits `n` to what is queued, so kAll simply drains the queue. Items are appended in queue
    // order and `out` keeps its earlier contents.
    const size_t count = std::min(n, queue->size());
    if (count == 0) {
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        out.push_back(std::move(queue->front()));
        queue->popFront();
    }
    return count;
}

bool initWorkQueues(const std::vector<WorkQueueSpec>& specs) {
    Vey::Thread::LockGuard admin(adminMutex());
    // A second init without a destroy in between changes nothing and reports false.
    if (gTable.load(std::memory_order_acquire) != nullptr) {
        return false;
    }
    auto table = std::make_unique<Table>();
    table->size = specs.size();
    table->queues = std::make_unique<WorkQueue[]>(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
        WorkQueue& queue = table->queues[i];
        queue.name = specs[i].name.empty() ? fmt::format("q{}", i) : specs[i].name;
        queue.index = static_cast<int64_t>(i);
        // With duplicate names the last one wins; the earlier queue can then be reached by index
        // only.
        table->names[queue.name] = static_cast<int64_t>(i);
        if (specs[i].capacityHint != 0) {
            Vey::Thread::LockGuard lock(queue.mutex); // not shared yet; keeps the rule simple
            queue.reserve(static_cast<size_t>(specs[i].capacityHint));
        }
    }
    // The release store makes the filled table visible to acquire loads. The table goes first, so
    // whoever sees the accepting flag set by this call also sees the table.
    gTable.store(table.release(), std::memory_order_release);
    gAccepting.store(true, std::memory_order_release);
    return true;
}

int64_t findWorkQueue(const std::string& name) {
    Table* table = gTable.load(std::memory_order_acquire);
    if (table == nullptr) {
        return -1;
    }
    const auto it = table->names.find(name);
    return it != table->names.end() ? it->second : -1;
}

bool isValidWorkQueue(int64_t index) {
    Table* table = gTable.load(std::memory_order_acquire);
    return table != nullptr && static_cast<uint64_t>(index) < table->size;
}

bool workQueuesAccepting() {
    return gAccepting.load(std::memory_order_acquire);
}

void stopAcceptingWork() {
    // Only refuses new posts: items already queued stay and can still be taken.
    gAccepting.store(false, std::memory_order_release);
}

// A caller that wants consumers to stop must change their flag before this call, or they may test
// the old value and wait again.
void wakeAllWorkQueues() {
    Table* table = gTable.load(std::memory_order_acquire);
    if (table == nullptr) {
        return;
    }
    for (size_t i = 0; i < table->size; ++i) {
        wakeAll(&table->queues[i]);
    }
}

void destroyWorkQueues() {
    Vey::Thread::LockGuard admin(adminMutex());
    // New posts are refused first, then the table is withdrawn, and each queue is closed under its
    // own mutex to catch posts already under way.
    gAccepting.store(false, std::memory_order_release);
    Table* table = gTable.exchange(nullptr, std::memory_order_acq_rel);
    if (table == nullptr) {
        return;
    }
    for (size_t i = 0; i < table->size; ++i) {
        WorkQueue& queue = table->queues[i];
        // Declared outside the locked block because an item's destructor may post, which could
        // lock this same mutex again.
        std::vector<WorkItem> unrun;
        {
            Vey::Thread::LockGuard lock(queue.mutex);
            queue.closed = true;
            unrun = queue.takeAllItems();
        }
        // Wakes all waiting consumers, which then find the queue closed and empty.
        queue.condition.notify_all();
        // Destroyed here, outside the lock and never run.
    }
    retiredTables().emplace_back(table);
}

} // namespace vyx::foundation
