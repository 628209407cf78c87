/*
 * Starts threads and tracks each one in a reference-counted record, taken from a fixed pool or,
 * when that is full, from the heap. Begin fills a record, starts the native thread and holds it at
 * a gate in ThreadEntry until handle, name, priority and processor are set. The thread then runs
 * its function, publishes the result through FinishCurrentThread and drops its reference. Waiters,
 * sleepers and the gate share one mutex and condition variable per record, while a global mutex
 * covers taking, freeing and listing records. Threads started elsewhere get a record when they
 * first call Begin, and thread-local destruction gives it back.
 */
#include "base/thread/Thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "base/thread/Mutex.h"
#include "base/thread/ThreadInternal.h"
#include "base/thread/ThreadPlatform.h"
#include "base/thread/ThreadStartHooks.h"

namespace Vey::Thread {

namespace {

// What the system would keep for a thread object: the start gate, the end and pending wakes.
struct RecordSync {
    // Guards the flags below and the record's name. It is not recursive, so the setters and
    // CopyThreadName must not be called with it held.
    std::mutex mutex;
    // Start, resume, end and alert all signal this one variable, so notifiers wake everyone and
    // each waiter tests its own condition.
    std::condition_variable changed;
    bool started = false;
    bool resumed = false;
    bool alerted = false;
    // The native thread may only be used while it is known to be alive.
    Platform::NativeThread native = 0;
    bool nativeAlive = false;
    bool pooled = false;
    int poolIndex = -1;
    void* heapSlot = nullptr; // the Slot to free for a record from the heap
};

struct Slot {
    ThreadDynamicData data;
    RecordSync sync;
};

struct Globals {
    Mutex threadMutex; // guards taking, releasing and enumerating records
    Slot pool[detail::kThreadPoolSize];
    std::atomic<int32_t> inUse[detail::kThreadPoolSize] = {};
    detail::ProcessorChooser chooser;
    std::atomic<uint32_t> handleSerial{0};
    std::atomic<int> processorCount{0};
};

// Never destroyed: threads still running at exit release their records into it.
Globals& G() {
    static Globals* globals = [] {
        auto* g = new Globals;
        for (int i = 0; i < detail::kThreadPoolSize; ++i) {
            // These links are set once and survive reuse, since ResetRecord leaves them alone.
            g->pool[i].data.internal = &g->pool[i].sync;
            g->pool[i].sync.pooled = true;
            g->pool[i].sync.poolIndex = i;
        }
        return g;
    }();
    return *globals;
}

// Builds the globals during static initialisation unless an earlier call has already done so.
[[maybe_unused]] const bool gStaticsReady = (G(), true);

RecordSync& SyncOf(const ThreadDynamicData* record) {
    return *static_cast<RecordSync*>(record->internal);
}

std::chrono::steady_clock::time_point SteadyDeadline(ThreadTime deadline) {
    // Deadlines of 10000 or less become zero, which keeps the unsigned subtraction from wrapping;
    // 10250 becomes 250 ms on the steady clock.
    const uint64_t ms = deadline > 10000 ? deadline - 10000 : 0;
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
}

// The serial fills the upper half and the system id the lower, so a reused system id still yields
// a new handle. Serial 1 with id 500 gives 0x1000001F4. Holding both halves takes a 64-bit
// pointer.
ThreadId MakeHandle(SysThreadId sysId) {
    const uint64_t serial = G().handleSerial.fetch_add(1, std::memory_order_relaxed) + 1u;
    return reinterpret_cast<ThreadId>(uintptr_t((serial << 32) | sysId));
}

// Release leaves old contents behind, so a reused record is cleared here. The caller holds
// threadMutex, which keeps EnumerateThreads from seeing it half reset.
void ResetRecord(ThreadDynamicData* record, int32_t refCount) {
    record->handle.store(nullptr);
    record->sysThreadId.store(0);
    record->status.store(kThreadStatusNone);
    record->affinityMask.store(0);
    record->returnValue = 0;
    record->function = nullptr;
    record->context = nullptr;
    record->handleCopy = nullptr;
    record->runWrapper = nullptr;
    record->stackBase.store(nullptr);
    record->idealProcessor.store(-1);
    record->name[0] = '\0';
    RecordSync& sync = SyncOf(record);
    sync.started = false;
    sync.resumed = false;
    sync.alerted = false;
    sync.native = 0;
    sync.nativeAlive = false;
    record->refCount.store(refCount);
}

// A pool record when one is free, else one from the heap (not listed by EnumerateThreads).
ThreadDynamicData* TakeRecord(int32_t refCount) {
    Globals& g = G();
    AutoMutex lock(g.threadMutex);
    for (int i = 0; i < detail::kThreadPoolSize; ++i) {
        int32_t expected = 0;
        if (g.inUse[i].compare_exchange_strong(expected, 1)) {
            ResetRecord(&g.pool[i].data, refCount);
            return &g.pool[i].data;
        }
    }
    auto* slot = new (std::nothrow) Slot;
    if (slot == nullptr) {
        return nullptr;
    }
    slot->data.internal = &slot->sync;
    // With pooled left false, Release deletes this slot instead of marking a pool entry free.
    slot->sync.heapSlot = slot;
    ResetRecord(&slot->data, refCount);
    return &slot->data;
}

struct ThreadLocalState {
    ThreadId handle = nullptr;
    ThreadDynamicData* record = nullptr;
    bool external = false;

    ~ThreadLocalState() {
        // A thread the library did not start gives its record back when it ends.
        if (external && record != nullptr) {
            ThreadDynamicData* own = record;
            record = nullptr;
            {
                // The lock ends with this block, because the releases that follow may delete the
                // record together with its mutex.
                std::lock_guard<std::mutex> hold(SyncOf(own).mutex);
                SyncOf(own).nativeAlive = false;
                own->status.store(kThreadStatusEnded);
            }
            // Two releases match the two references EnsureOwnRecord asked for.
            own->Release();
            own->Release();
        }
    }
};

thread_local ThreadLocalState tls;

// Begin's first step: the calling thread gets a record of its own if it has none yet.
void EnsureOwnRecord() {
    if (tls.record != nullptr) {
        return;
    }
    ThreadDynamicData* record = TakeRecord(2);
    if (record == nullptr) {
        // Running out of memory is tolerated: the caller goes on without a record, and a later
        // Begin tries again.
        return;
    }
    const ThreadId handle = GetThreadId();
    record->handle.store(handle);
    record->handleCopy = handle;
    record->sysThreadId.store(Platform::CurrentSysThreadId());
    record->status.store(kThreadStatusRunning);
    std::strcpy(record->name, "external");
    record->stackBase.store(GetThreadStackBase());
    {
        RecordSync& sync = SyncOf(record);
        std::lock_guard<std::mutex> hold(sync.mutex);
        sync.native = Platform::CurrentNativeThread();
        sync.nativeAlive = true;
    }
    tls.record = record;
    tls.external = true;
}

// The last steps of a thread the library started; the record must not be touched afterwards.
void FinishCurrentThread(intptr_t result) {
    ThreadDynamicData* record = tls.record;
    // Cleared first, so a second call on this thread finds nothing to finish and cannot release
    // twice.
    tls.record = nullptr;
    tls.handle = nullptr;
    if (record == nullptr) {
        return;
    }
    RecordSync& sync = SyncOf(record);
    {
        std::lock_guard<std::mutex> hold(sync.mutex);
        record->returnValue = result;
        // The release store pairs with the acquire loads in GetStatus and WaitForEnd: whoever sees
        // the ended status also sees returnValue. Clearing nativeAlive under the same lock stops
        // the setters from using the native thread after this point.
        record->status.store(kThreadStatusEnded, std::memory_order_release);
        sync.nativeAlive = false;
    }
    // The sync object is still valid here because this thread's reference is not dropped until the
    // next line.
    sync.changed.notify_all();
    record->Release();
}

void ThreadEntry(void* argument) {
    auto* record = static_cast<ThreadDynamicData*>(argument);
    RecordSync& sync = SyncOf(record);
    {
        // Created suspended: publish the system id, then wait until Begin lets the thread run.
        std::unique_lock<std::mutex> hold(sync.mutex);
        record->sysThreadId.store(Platform::CurrentSysThreadId());
        sync.started = true;
        sync.changed.notify_all();
        sync.changed.wait(hold, [&sync] { return sync.resumed; });
    }
    // Begin wrote these plain fields before setting resumed under the mutex, so they can be read
    // here without the lock.
    tls.handle = record->handleCopy;
    tls.record = record;
    tls.external = false;
    record->stackBase.store(GetThreadStackBase());
    record->status.store(kThreadStatusRunning);
    if (sync.pooled) {
        char name[sizeof(record->name)];
        // CopyThreadName takes the record's mutex itself, so this has to come after the gate's
        // lock has gone out of scope.
        CopyThreadName(record, name, sizeof(name));
        if (name[0] != '\0') {
            Platform::SetNativeThreadName(Platform::CurrentNativeThread(), name);
        }
    }
    // The hooks run on the new thread with its thread-local state already in place, so GetThreadId
    // gives them the same handle Begin returns.
    RunThreadStartHooks();
    // A wrapper replaces the direct call, and its return value becomes the exit value.
    const intptr_t result = record->runWrapper != nullptr
                                ? record->runWrapper(record->function, record->context)
                                : record->function(record->context);
    FinishCurrentThread(result);
}

} // namespace

void ThreadDynamicData::AddRef() {
    // Relaxed order is enough, since the caller must already hold a reference that keeps the
    // record alive.
    refCount.fetch_add(1, std::memory_order_relaxed);
}

void ThreadDynamicData::Release() {
    // Only the call that takes the count from 1 to 0 goes on; the ordering lets it see what the
    // other holders wrote before they let go.
    if (refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    Globals& g = G();
    AutoMutex lock(g.threadMutex);
    handle.store(nullptr);
    sysThreadId.store(0);
    RecordSync& sync = SyncOf(this);
    if (sync.pooled) {
        // From here a pool record can be handed out again, and in the other branch the object is
        // gone, so no member may be touched afterwards.
        g.inUse[sync.poolIndex].store(0);
    } else {
        delete static_cast<Slot*>(sync.heapSlot);
    }
}

void CopyThreadName(const ThreadDynamicData* record, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    buffer[0] = '\0';
    if (record == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(SyncOf(record).mutex);
    // Bounded by both the buffer and the name field: a buffer of 8 receives "schedul" from
    // "scheduler", plus the terminator.
    const size_t n = std::min(size - 1, strnlen(record->name, sizeof(record->name) - 1));
    std::memcpy(buffer, record->name, n);
    buffer[n] = '\0';
}

void ThreadEnumData::Release() {
    if (record != nullptr) {
        record->Release();
        record = nullptr;
    }
}

Thread::Thread() = default;

Thread::Thread(const Thread& other) {
    ThreadDynamicData* record = other.GetRecord();
    if (record != nullptr) {
        record->AddRef();
    }
    mRecord.store(record);
}

Thread::Thread(Thread&& other) noexcept {
    mRecord.store(other.mRecord.exchange(nullptr));
}

Thread& Thread::operator=(const Thread& other) {
    if (this != &other) {
        ThreadDynamicData* record = other.GetRecord();
        if (record != nullptr) {
            // The new reference is taken before the old one is dropped, so the count cannot reach
            // zero when both objects share one record.
            record->AddRef();
        }
        ThreadDynamicData* old = mRecord.exchange(record);
        if (old != nullptr) {
            old->Release();
        }
    }
    return *this;
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // The source is emptied first and its reference moves over unchanged; only the record held
        // here before is released.
        ThreadDynamicData* old = mRecord.exchange(other.mRecord.exchange(nullptr));
        if (old != nullptr) {
            old->Release();
        }
    }
    return *this;
}

Thread::~Thread() {
    Reset();
}

void Thread::Reset() {
    ThreadDynamicData* old = mRecord.exchange(nullptr);
    if (old != nullptr) {
        old->Release();
    }
}

ThreadId Thread::GetId() const {
    ThreadDynamicData* record = GetRecord();
    return record != nullptr ? record->handle.load() : nullptr;
}

ThreadId Thread::Begin(ThreadFunction function, void* context, const ThreadParameters* parameters,
                       RunnableFunctionUserWrapper runWrapper) {
    EnsureOwnRecord();
    // The object lets go of its earlier thread even if this start fails; that thread keeps
    // running.
    Reset();
    if (function == nullptr) {
        return nullptr;
    }
    // One reference each for this object, the new thread and this call.
    ThreadDynamicData* record = TakeRecord(3);
    if (record == nullptr) {
        return nullptr;
    }
    record->function = function;
    record->context = context;
    record->runWrapper = runWrapper;
    record->affinityMask.store(parameters != nullptr ? parameters->affinityMask : 0xFFFFFFFFu);
    // Stored before the setters are called, because they find the record through this object.
    mRecord.store(record);

    RecordSync& sync = SyncOf(record);
    Platform::NativeThread native = 0;
    if (!Platform::StartNativeThread(ThreadEntry, record, parameters != nullptr ? parameters->stackSize : 0,
                                     &native)) {
        // No thread exists to drop its share, so all three references are returned here.
        mRecord.store(nullptr);
        record->Release();
        record->Release();
        record->Release();
        return nullptr;
    }
    {
        std::unique_lock<std::mutex> hold(sync.mutex);
        // The handle needs the system id, which the new thread publishes at the gate. Since it
        // then stays blocked there, marking it alive is certain to be true.
        sync.changed.wait(hold, [&sync] { return sync.started; });
        sync.native = native;
        sync.nativeAlive = true;
    }
    const ThreadId handle = MakeHandle(record->sysThreadId.load());
    // Must precede SetName, which renames the native thread only while the handle is set.
    record->handle.store(handle);
    if (parameters != nullptr && parameters->name != nullptr) {
        SetName(parameters->name);
    }
    record->handleCopy = handle;

    int32_t processor = kProcessorDefault;
    if (parameters != nullptr) {
        if (parameters->priority != 0) {
            SetPriority(parameters->priority); // best effort: raising needs privileges
        }
        // disablePriorityBoost: the scheduler here has no priority boost to switch off.
        processor = G().chooser.Choose(parameters);
    }
    if (parameters != nullptr && parameters->processor == kProcessorUseAffinity) {
        SetAffinityMask(record->affinityMask.load());
    } else {
        // Without parameters the processor is still kProcessorDefault, which SetProcessor ignores.
        SetProcessor(processor);
    }

    {
        std::lock_guard<std::mutex> hold(sync.mutex);
        // Set under the mutex, so the thread cannot test the flag, miss the notification and then
        // sleep for good.
        sync.resumed = true;
    }
    sync.changed.notify_all();
    // Drops this call's own reference. The thread may already have ended by now, so the local
    // handle is returned rather than the record's.
    record->Release();
    return handle;
}

int Thread::GetStatus(intptr_t* exitValue) const {
    ThreadDynamicData* record = GetRecord();
    if (record == nullptr) {
        return kThreadStatusNone;
    }
    if (record->handle.load() != nullptr) {
        if (record->status.load(std::memory_order_acquire) != kThreadStatusEnded) {
            return kThreadStatusRunning;
        }
        // The first caller to see the end closes the handle. GetId returns null from then on, and
        // later calls take a null handle to mean ended.
        record->handle.store(nullptr);
    }
    if (exitValue != nullptr) {
        *exitValue = record->returnValue;
    }
    record->status.store(kThreadStatusEnded);
    return kThreadStatusEnded;
}

int Thread::WaitForEnd(ThreadTime deadline, intptr_t* exitValue) {
    ThreadDynamicData* record = GetRecord();
    // The object may be waited on before another thread has called Begin on it, so this polls
    // about every millisecond until a record appears.
    while (record == nullptr) {
        if (deadline != kTimeoutForever && GetThreadTime() >= deadline) {
            return kThreadStatusNone;
        }
        detail::SleepAlertable(1);
        record = GetRecord();
    }
    // A record whose handle is closed has already been seen to end.
    if (record->handle.load() != nullptr) {
        RecordSync& sync = SyncOf(record);
        std::unique_lock<std::mutex> hold(sync.mutex);
        auto ended = [record] {
            return record->status.load(std::memory_order_acquire) == kThreadStatusEnded;
        };
        if (deadline == kTimeoutForever) {
            // Wake signals the same variable, but the predicate sends the waiter back to sleep
            // until the status is ended.
            sync.changed.wait(hold, ended);
        } else if (!sync.changed.wait_until(hold, SteadyDeadline(deadline), ended)) {
            // On time-out the handle stays open and exitValue is not written.
            return kThreadStatusRunning;
        }
        record->handle.store(nullptr);
    }
    record->status.store(kThreadStatusEnded);
    if (exitValue != nullptr) {
        *exitValue = record->returnValue;
    }
    return kThreadStatusEnded;
}

void Thread::Wake() {
    ThreadDynamicData* record = GetRecord();
    if (record == nullptr) {
        return;
    }
    RecordSync& sync = SyncOf(record);
    {
        std::lock_guard<std::mutex> hold(sync.mutex);
        // The flag stays set until SleepAlertable consumes it, so a wake sent before the sleep is
        // not lost. Several wakes before one sleep count as one.
        sync.alerted = true;
    }
    sync.changed.notify_all();
}

void Thread::SetName(const char* name) {
    ThreadDynamicData* record = GetRecord();
    if (record == nullptr || name == nullptr) {
        return;
    }
    RecordSync& sync = SyncOf(record);
    std::lock_guard<std::mutex> hold(sync.mutex);
    // Longer names are cut to 63 characters to leave room for the terminator.
    const size_t n = strnlen(name, sizeof(record->name) - 1);
    std::memcpy(record->name, name, n);
    record->name[n] = '\0';
    // The record keeps the new name even when there is no live native thread to rename.
    if (n == 0 || record->handle.load() == nullptr || !sync.nativeAlive) {
        return;
    }
    Platform::SetNativeThreadName(sync.native, record->name);
}

bool Thread::SetPriority(int32_t priority) {
    ThreadDynamicData* record = GetRecord();
    if (record == nullptr) {
        return false;
    }
    const int nice = detail::NiceForPriority(detail::NormalizePriority(priority));
    RecordSync& sync = SyncOf(record);
    std::lock_guard<std::mutex> hold(sync.mutex);
    // The lock is held across the system call so that the thread cannot pass FinishCurrentThread
    // meanwhile, which keeps its system id from being reused under this call.
    return sync.nativeAlive && Platform::SetNativeThreadNice(record->sysThreadId.load(), nice);
}

void Thread::SetProcessor(int32_t processor) {
    ThreadDynamicData* record = GetRecord();
    if (record == nullptr || processor < 0) {
        return; // a negative processor leaves the ideal processor as it is
    }
    const int count = GetProcessorCount();
    if (processor >= count) {
        // Out-of-range processors wrap: 10 on a machine with 8 becomes 2.
        processor %= count;
    }
    // Linux has no ideal-processor hint; the choice is only kept in the record.
    record->idealProcessor.store(processor);
}

bool Thread::SetAffinityMask(uint64_t mask) {
    ThreadDynamicData* record = GetRecord();
    if (record == nullptr) {
        return false;
    }
    // The requested mask is recorded even when applying it fails below.
    record->affinityMask.store(mask);
    uint64_t allowed = 0;
    if (!Platform::GetProcessAffinity(&allowed)) {
        const int count = GetProcessorCount();
        // If the process mask cannot be read, one bit per processor is assumed, so 4 gives 0xF.
        // Shifting by 64 would be undefined, hence the separate case.
        allowed = count >= 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
    }
    const uint64_t effective = mask & allowed;
    // For example, a request of 0xF0 where 0x0F is allowed leaves no processor, and the thread's
    // affinity stays unchanged.
    if (effective == 0) {
        return false;
    }
    RecordSync& sync = SyncOf(record);
    std::lock_guard<std::mutex> hold(sync.mutex);
    return sync.nativeAlive && Platform::SetNativeThreadAffinity(sync.native, effective);
}

void EndCurrentThread(intptr_t exitValue) {
    if (tls.record != nullptr) {
        if (tls.external) {
            // The record goes back when the thread's locals are destroyed.
            ThreadDynamicData* own = tls.record;
            // The lock is released at the end of this branch, before the thread exits; the
            // thread-local destructor needs the same mutex.
            std::lock_guard<std::mutex> hold(SyncOf(own).mutex);
            own->returnValue = exitValue;
            own->status.store(kThreadStatusEnded, std::memory_order_release);
        } else {
            FinishCurrentThread(exitValue);
        }
    }
    Platform::ExitCurrentNativeThread();
}

ThreadId GetThreadId() {
    if (tls.handle == nullptr) {
        // Cached because each MakeHandle call draws a new serial, and a thread must keep one
        // handle for its lifetime.
        tls.handle = MakeHandle(Platform::CurrentSysThreadId());
    }
    return tls.handle;
}

SysThreadId GetSysThreadId(ThreadId id) {
    // Keeps the half that MakeHandle filled with the system id: 0x1000001F4 gives 500.
    return SysThreadId(reinterpret_cast<uintptr_t>(id) & 0xFFFFFFFFu);
}

SysThreadId GetSysThreadId() {
    return Platform::CurrentSysThreadId();
}

char* ThreadIdToString(ThreadId id, char* buffer, size_t size) {
    if (buffer != nullptr && size > 0) {
        // The id is printed as signed, so values above 0x7FFFFFFF come out negative. A short
        // buffer truncates the text but is still terminated.
        std::snprintf(buffer, size, "%d", int32_t(uint32_t(reinterpret_cast<uintptr_t>(id))));
    }
    return buffer;
}

void* GetThreadStackBase() {
    void* base = nullptr;
    void* limit = nullptr;
    Platform::CurrentStackBounds(&base, &limit);
    return base;
}

void* GetThreadStackLimit() {
    void* base = nullptr;
    void* limit = nullptr;
    Platform::CurrentStackBounds(&base, &limit);
    return limit;
}

int GetProcessorCount() {
    Globals& g = G();
    int count = g.processorCount.load(std::memory_order_relaxed);
    // Zero means not asked yet. Threads racing on the first call may each query and store the
    // count.
    if (count == 0) {
        count = Platform::QueryProcessorCount();
        g.processorCount.store(count, std::memory_order_relaxed);
    }
    return count;
}

size_t EnumerateThreads(ThreadEnumData* records, size_t capacity) {
    Globals& g = G();
    AutoMutex lock(g.threadMutex);
    // A null array gives a limit of zero, which turns the call into a plain count.
    const size_t limit = records != nullptr ? std::min<size_t>(capacity, detail::kThreadPoolSize) : 0;
    size_t stored = 0;
    size_t count = 0;
    for (int i = 0; i < detail::kThreadPoolSize; ++i) {
        if (g.inUse[i].load() == 0) {
            continue;
        }
        ThreadDynamicData* record = &g.pool[i].data;
        // A record whose last reference is going away is no longer listed.
        int32_t refs = record->refCount.load();
        if (stored < limit) {
            // Adds a reference only to a count above zero. Zero means Release is already waiting
            // for threadMutex to free the record, and raising it would revive a record about to be
            // reused. A failed exchange reloads refs.
            while (refs > 0 && !record->refCount.compare_exchange_weak(refs, refs + 1)) {
            }
            if (refs > 0) {
                records[stored++].record = record;
            }
        }
        if (refs > 0) {
            // Counting goes on after the array is full: 5 live records with a capacity of 2 store
            // 2 and return 5.
            ++count;
        }
    }
    return count;
}

RunnableFunctionUserWrapper GetThreadGlobal() {
    return nullptr;
}

namespace detail {

ProcessorChooser& GlobalProcessorChooser() {
    return G().chooser;
}

// Tries, in order, an affinity request, an explicit processor, the configured default and finally
// round robin over the mask.
int32_t ProcessorChooser::Choose(const ThreadParameters* parameters) {
    if (parameters == nullptr) {
        return kProcessorDefault;
    }
    const int32_t requested = parameters->processor;
    if (requested == kProcessorUseAffinity) {
        return kProcessorUseAffinity;
    }
    if (requested >= 0) {
        // Round robin skips a processor that was just taken explicitly.
        int32_t current = counter.load();
        const int32_t next = current + 1 >= 64 ? 0 : current + 1;
        if (requested == next) {
            // With the counter at 4, an explicit request for 5 moves it to 5, so the next
            // round-robin pick starts at 6.
            counter.compare_exchange_strong(current, next);
        }
        return requested;
    }
    const int32_t fallback = defaultProcessor.load();
    // A default of 0 or more pins every such thread to it, and -1 makes no choice; any other
    // negative value selects round robin.
    if (fallback >= 0 || fallback == kProcessorDefault) {
        return fallback;
    }
    const uint64_t mask = roundRobinMask.load();
    // Without this check the loop below would never find a set bit and would not end.
    if (mask == 0) {
        return kProcessorDefault;
    }
    for (;;) {
        int32_t value = counter.fetch_add(1) + 1;
        if (value >= 64) {
            int32_t expected = value;
            // The thread that reaches 64 resets the counter and takes 0. If another thread has
            // advanced it meanwhile, the reset fails and this one draws again, so no value above
            // 63 reaches the shift.
            if (!counter.compare_exchange_strong(expected, 0)) {
                continue;
            }
            value = 0;
        }
        // Processors missing from the mask are skipped: with mask 0b1010 and the counter at 1, 2
        // is passed over and 3 is returned.
        if ((mask >> value) & 1u) {
            return value;
        }
    }
}

namespace {
bool IsAcceptedPriority(int32_t priority) {
    return priority == -15 || priority == 15 || (priority >= -2 && priority <= 2);
}
} // namespace

int32_t NormalizePriority(int32_t priority) {
    if (IsAcceptedPriority(priority)) {
        return priority;
    }
    if (priority >= 15) {
        return 15;
    }
    if (priority <= -15) {
        return -15;
    }
    // Values in the gaps move up to the next accepted level: -7 becomes -2, and 7 becomes 15.
    while (!IsAcceptedPriority(priority) && priority < 15) {
        ++priority;
    }
    return priority;
}

// A lower nice value means more processor time, so the scale runs the other way. Level -15 has no
// case of its own and gets 19 from the default.
int NiceForPriority(int32_t level) {
    switch (level) {
    case 15:
        return -20;
    case 2:
        return -10;
    case 1:
        return -5;
    case 0:
        return 0;
    case -1:
        return 5;
    case -2:
        return 10;
    default:
        return 19;
    }
}

bool SleepAlertable(uint32_t milliseconds) {
    ThreadDynamicData* record = tls.record;
    // A thread without a record has nowhere to receive a wake, so it sleeps the full time.
    if (record == nullptr) {
        Platform::SleepMilliseconds(milliseconds);
        return false;
    }
    RecordSync& sync = SyncOf(record);
    std::unique_lock<std::mutex> hold(sync.mutex);
    // Returns at once if a wake is already pending; signals for other events do not cut the sleep
    // short.
    sync.changed.wait_for(hold, std::chrono::milliseconds(milliseconds), [&sync] { return sync.alerted; });
    const bool alerted = sync.alerted;
    // Consumes the wake under the lock, so one Wake interrupts one sleep.
    sync.alerted = false;
    return alerted;
}

} // namespace detail

} // namespace Vey::Thread
