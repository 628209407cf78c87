#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/thread/ThreadTime.h"

namespace Vey::Thread {

// Handle of a thread: unique for the life of the process, never reused. Its low 32 bits are the
// system thread id.
using ThreadId = void*;
using SysThreadId = uint32_t;
inline constexpr ThreadId kThreadIdInvalid = nullptr;

using ThreadFunction = intptr_t (*)(void* context);
// Runs the thread function with its context (for example inside a guard of the caller's).
using RunnableFunctionUserWrapper = intptr_t (*)(ThreadFunction function, void* context);

enum ThreadStatus : int32_t { kThreadStatusNone = 0, kThreadStatusRunning = 1, kThreadStatusEnded = 2 };

// Processor values of ThreadParameters.
inline constexpr int32_t kProcessorDefault = -1;
inline constexpr int32_t kProcessorUseAffinity = -2;

struct ThreadParameters {
    void* stack = nullptr;  // caller-provided stack memory; not used
    uint64_t stackSize = 0; // 0: the system default
    int32_t priority = 0;   // 0: leave unchanged
    // 0 or more: ideal processor; -1: the library's choice; -2: use affinityMask instead.
    int32_t processor = kProcessorDefault;
    const char* name = "";
    uint64_t affinityMask = 0xFFFFFFFFu;
    bool disablePriorityBoost = false;
};

// The shared record of one thread. Shared by the Thread object, the running thread and any
// enumerator; the last reference returns it to the pool.
struct ThreadDynamicData {
    std::atomic<ThreadId> handle{nullptr}; // null once closed
    std::atomic<SysThreadId> sysThreadId{0};
    std::atomic<int32_t> status{kThreadStatusNone};
    std::atomic<uint64_t> affinityMask{0};
    intptr_t returnValue = 0; // valid once status is ended
    ThreadFunction function = nullptr;
    void* context = nullptr;
    ThreadId handleCopy = nullptr;
    RunnableFunctionUserWrapper runWrapper = nullptr;
    std::atomic<void*> stackBase{nullptr};
    std::atomic<int32_t> refCount{0};
    char name[64] = {}; // read through CopyThreadName while the thread may be renamed
    // The system has no ideal-processor hint here; the chosen processor is kept for inspection.
    std::atomic<int32_t> idealProcessor{-1};
    void* internal = nullptr; // the library's private part

    void AddRef();
    void Release();
};

// Copies a record's name (at most size - 1 characters, always terminated).
void CopyThreadName(const ThreadDynamicData* record, char* buffer, size_t size);

// One entry of EnumerateThreads; the caller releases each.
struct ThreadEnumData {
    ThreadDynamicData* record = nullptr;
    void Release();
};

class Thread {
public:
    Thread();
    Thread(const Thread& other);
    Thread(Thread&& other) noexcept;
    Thread& operator=(const Thread& other);
    Thread& operator=(Thread&& other) noexcept;
    ~Thread(); // releases the record; the thread keeps running

    // Starts the thread and returns its handle, or null on failure.
    ThreadId Begin(ThreadFunction function, void* context = nullptr,
                   const ThreadParameters* parameters = nullptr,
                   RunnableFunctionUserWrapper runWrapper = nullptr);

    // 0 (no record), 1 (running) or 2 (ended; the exit value is written where asked).
    int GetStatus(intptr_t* exitValue = nullptr) const;
    // 0 (no record by the deadline), 1 (still running at the deadline) or 2 (ended).
    int WaitForEnd(ThreadTime deadline = kTimeoutForever, intptr_t* exitValue = nullptr);
    // Interrupts an alertable wait of the thread (or the next one it enters). The alertable waits
    // are this library's own: the polling of WaitForEnd and detail::SleepAlertable.
    void Wake();

    void SetName(const char* name);
    bool SetPriority(int32_t priority);
    void SetProcessor(int32_t processor);
    bool SetAffinityMask(uint64_t mask);

    ThreadId GetId() const;
    ThreadDynamicData* GetRecord() const { return mRecord.load(std::memory_order_acquire); }
    // Drops the record without touching the thread.
    void Reset();

private:
    std::atomic<ThreadDynamicData*> mRecord{nullptr};
};

// Marks the calling thread's record ended with exitValue, releases it and ends the thread.
[[noreturn]] void EndCurrentThread(intptr_t exitValue);

// Handle of the calling thread (threads the library did not start get one on first call). A handle
// is a plain value with nothing to close, so it stays usable for as long as the thread runs.
ThreadId GetThreadId();
SysThreadId GetSysThreadId(ThreadId id);
SysThreadId GetSysThreadId();
// The id in decimal ("%d" of its low 32 bits); returns buffer.
char* ThreadIdToString(ThreadId id, char* buffer, size_t size);

void* GetThreadStackBase();
void* GetThreadStackLimit();
int GetProcessorCount();

// Stores up to capacity records (each with a reference the caller releases) and returns the number
// of pool records in use, which can exceed the capacity.
size_t EnumerateThreads(ThreadEnumData* records, size_t capacity);

// The default run wrapper: null unless something sets it, and nothing here does.
RunnableFunctionUserWrapper GetThreadGlobal();

} // namespace Vey::Thread
