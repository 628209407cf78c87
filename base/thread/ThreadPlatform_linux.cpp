/*
 * Implements the thread library's system layer on Linux: clocks and sleeping, a recursive lock
 * inside the process, locks shared by name, a counting semaphore, and the start, naming, priority
 * and affinity of threads. Deadlines arrive on the library's clock, which runs 10000 ms ahead of
 * CLOCK_MONOTONIC, so the timed waits allow for that offset. Threads are addressed in two ways
 * that can't be swapped: names and affinity take the pthread handle, nice values take the kernel
 * thread id.
 */
#include "base/thread/ThreadPlatform.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Vey::Thread::Platform {

namespace {

// The mutex lives inside the caller's raw storage, so its size and alignment must fit there; the
// 16 repeats the alignas of that storage. A pthread_t must also survive the trip through
// NativeThread and back.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CriticalSection::storage));
static_assert(alignof(pthread_mutex_t) <= 16);
static_assert(sizeof(pthread_t) <= sizeof(NativeThread));

pthread_mutex_t* AsMutex(CriticalSection* section) {
    return reinterpret_cast<pthread_mutex_t*>(section->storage);
}

// Thread time -> point on the steady clock (which is CLOCK_MONOTONIC on Linux).
std::chrono::steady_clock::time_point SteadyDeadline(ThreadTime deadline) {
    // Clamping keeps the unsigned subtraction from wrapping: 15000 becomes 5000 ms, while 0 to
    // 10000 become the clock's epoch, which has already passed.
    const uint64_t ms = deadline > 10000 ? deadline - 10000 : 0;
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
}

} // namespace

uint64_t MonotonicMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void SleepMilliseconds(uint32_t milliseconds) {
    timespec ts{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left into the same ts, so the retry sleeps only the
    // remainder instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint32_t CurrentSysThreadId() {
    return uint32_t(syscall(SYS_gettid));
}

int QueryProcessorCount() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

// The recursive type lets the owning thread enter again, and each successful Enter or TryEnter
// then needs its own Leave. Destroying the attributes afterwards doesn't affect the mutex made
// from them.
bool CriticalSectionInit(CriticalSection* section) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        return false;
    }
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const bool ok = pthread_mutex_init(AsMutex(section), &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

void CriticalSectionDestroy(CriticalSection* section) {
    pthread_mutex_destroy(AsMutex(section));
}
void CriticalSectionEnter(CriticalSection* section) {
    pthread_mutex_lock(AsMutex(section));
}
bool CriticalSectionTryEnter(CriticalSection* section) {
    return pthread_mutex_trylock(AsMutex(section)) == 0;
}
void CriticalSectionLeave(CriticalSection* section) {
    pthread_mutex_unlock(AsMutex(section));
}

// Named locks are POSIX named semaphores of count 1. The creator unlinks the name when it closes,
// so no object outlives the program in /dev/shm; a process that dies holding the lock cannot be
// detected here (there is no "abandoned" state).
struct NamedLock {
    sem_t* semaphore = SEM_FAILED;
    std::string name;
    bool created = false;
};

NamedLock* NamedLockOpen(const char* name) {
    std::string posixName = "/vey.";
    // Separators turn into underscores because a POSIX semaphore name may hold only its leading
    // slash, so "a/b" gives "/vey.a_b". The limit of 200 counts the five-character prefix: names
    // that agree in their first 195 characters share one lock, and a null name gives the bare
    // prefix.
    for (const char* p = name; p != nullptr && *p != '\0' && posixName.size() < 200; ++p) {
        posixName += (*p == '/' || *p == '\\') ? '_' : *p;
    }
    auto* lock = new (std::nothrow) NamedLock;
    if (lock == nullptr) {
        return nullptr;
    }
    lock->name = posixName;
    // O_EXCL makes exactly one opener the creator, who sets the count to 1 and later unlinks the
    // name. The others get EEXIST and open the existing object without touching its count.
    lock->semaphore = sem_open(posixName.c_str(), O_CREAT | O_EXCL, 0600, 1);
    if (lock->semaphore != SEM_FAILED) {
        lock->created = true;
    } else if (errno == EEXIST) {
        lock->semaphore = sem_open(posixName.c_str(), 0);
    }
    if (lock->semaphore == SEM_FAILED) {
        delete lock;
        return nullptr;
    }
    return lock;
}

void NamedLockClose(NamedLock* lock) {
    if (lock == nullptr) {
        return;
    }
    sem_close(lock->semaphore);
    if (lock->created) {
        sem_unlink(lock->name.c_str());
    }
    delete lock;
}

int NamedLockAcquire(NamedLock* lock, ThreadTime deadline) {
    if (deadline == kTimeoutForever) {
        while (sem_wait(lock->semaphore) != 0) {
            if (errno != EINTR) {
                return kResultError;
            }
        }
        return 0;
    }
    // Polled like the in-process form, so that a deadline of 0 only tries once.
    for (;;) {
        if (sem_trywait(lock->semaphore) == 0) {
            return 0;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return kResultError;
        }
        // The check follows the attempt, so even an expired deadline gets one try at the lock. A
        // deadline of 15000 gives up once the monotonic clock reads 5000.
        if (MonotonicMilliseconds() + 10000 >= deadline) {
            return kResultTimeout;
        }
        SleepMilliseconds(1);
    }
}

void NamedLockRelease(NamedLock* lock) {
    sem_post(lock->semaphore);
}

// The mutex guards count, which stays between 0 and maxCount. Both are 64 bits wide so that adding
// two int32_t values in KernelSemaphoreRelease can't overflow before the comparison.
struct KernelSemaphore {
    std::mutex mutex;
    std::condition_variable wake;
    int64_t count = 0;
    int64_t maxCount = 0;
};

KernelSemaphore* KernelSemaphoreCreate(int32_t initialCount, int32_t maxCount) {
    if (maxCount < 1 || initialCount < 0 || initialCount > maxCount) {
        return nullptr;
    }
    auto* semaphore = new (std::nothrow) KernelSemaphore;
    if (semaphore != nullptr) {
        semaphore->count = initialCount;
        semaphore->maxCount = maxCount;
    }
    return semaphore;
}

void KernelSemaphoreDestroy(KernelSemaphore* semaphore) {
    delete semaphore;
}

int KernelSemaphoreWait(KernelSemaphore* semaphore, ThreadTime deadline) {
    std::unique_lock<std::mutex> hold(semaphore->mutex);
    if (deadline == kTimeoutForever) {
        // The predicate covers spurious wake-ups and units taken by another waiter first. It is
        // also tested before sleeping, so a past deadline still takes a unit that is available.
        // The mutex is held on return, which makes the decrement below part of the same step.
        semaphore->wake.wait(hold, [semaphore] { return semaphore->count > 0; });
    } else if (!semaphore->wake.wait_until(hold, SteadyDeadline(deadline),
                                           [semaphore] { return semaphore->count > 0; })) {
        return kResultTimeout;
    }
    --semaphore->count;
    return 0;
}

bool KernelSemaphoreRelease(KernelSemaphore* semaphore, int32_t count) {
    {
        std::lock_guard<std::mutex> hold(semaphore->mutex);
        // A release is all or nothing: with count 2 and maximum 3, releasing 2 fails and leaves
        // the count at 2.
        if (count < 1 || semaphore->count + count > semaphore->maxCount) {
            return false;
        }
        semaphore->count += count;
    }
    // Notifying after the mutex is free spares the woken thread from blocking on it at once. One
    // unit can satisfy one waiter; for more, all wake and those left without a unit sleep again.
    if (count == 1) {
        semaphore->wake.notify_one();
    } else {
        semaphore->wake.notify_all();
    }
    return true;
}

namespace {

struct StartRecord {
    NativeEntry entry;
    void* argument;
};

void* NativeTrampoline(void* raw) {
    // Copied and freed before the entry runs, because an entry that ends in
    // ExitCurrentNativeThread never returns here.
    StartRecord start = *static_cast<StartRecord*>(raw);
    delete static_cast<StartRecord*>(raw);
    start.entry(start.argument);
    return nullptr;
}

} // namespace

bool StartNativeThread(NativeEntry entry, void* argument, uint64_t stackSize, NativeThread* thread) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
        uint64_t size = stackSize < uint64_t(PTHREAD_STACK_MIN) ? uint64_t(PTHREAD_STACK_MIN) : stackSize;
        // Rounds up to whole pages: with 4096-byte pages, 100000 becomes 102400. A stackSize of 0
        // skips this block and keeps the system default.
        size = (size + page - 1) / page * page;
        if (pthread_attr_setstacksize(&attr, size_t(size)) != 0) {
            pthread_attr_destroy(&attr);
            return false;
        }
    }
    auto* start = new (std::nothrow) StartRecord{entry, argument};
    pthread_t id{};
    // Once pthread_create succeeds the trampoline owns the record; until then it is freed here.
    // The new thread may already be running before its handle is stored for the caller.
    const bool ok = start != nullptr && pthread_create(&id, &attr, NativeTrampoline, start) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) {
        delete start;
        return false;
    }
    *thread = NativeThread(id);
    return true;
}

NativeThread CurrentNativeThread() {
    return NativeThread(pthread_self());
}

void ExitCurrentNativeThread() {
    pthread_exit(nullptr);
}

bool SetNativeThreadName(NativeThread thread, const char* name) {
    char shortName[16] = {};
    size_t n = strnlen(name, 15);
    // Do not leave half of a UTF-8 sequence at the end.
    if (name[n] != '\0') {
        // If the first byte cut off is a continuation byte, the cut falls inside a character, so
        // it moves back to that character's lead byte, which is dropped too.
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) {
            --n;
        }
    }
    std::memcpy(shortName, name, n);
    return pthread_setname_np(pthread_t(thread), shortName) == 0;
}

bool SetNativeThreadNice(uint32_t sysThreadId, int nice) {
    return setpriority(PRIO_PROCESS, id_t(sysThreadId), nice) == 0;
}

bool GetNativeThreadNice(uint32_t sysThreadId, int* nice) {
    // A nice value of -1 is legal, so only errno, cleared beforehand, tells it from a failure.
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, id_t(sysThreadId));
    if (value == -1 && errno != 0) {
        return false;
    }
    *nice = value;
    return true;
}

namespace {

// Bit i stands for processor i, so processors from 64 upwards can't be expressed in a mask;
// SetToMask likewise leaves them out.
void MaskToSet(uint64_t mask, cpu_set_t* set) {
    CPU_ZERO(set);
    for (int i = 0; i < 64; ++i) {
        if ((mask >> i) & 1u) {
            CPU_SET(i, set);
        }
    }
}

uint64_t SetToMask(const cpu_set_t* set) {
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) {
        if (CPU_ISSET(i, set)) {
            mask |= uint64_t(1) << i;
        }
    }
    return mask;
}

} // namespace

bool SetNativeThreadAffinity(NativeThread thread, uint64_t mask) {
    cpu_set_t set;
    MaskToSet(mask, &set);
    return pthread_setaffinity_np(pthread_t(thread), sizeof(set), &set) == 0;
}

bool GetNativeThreadAffinity(NativeThread thread, uint64_t* mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pthread_getaffinity_np(pthread_t(thread), sizeof(set), &set) != 0) {
        return false;
    }
    *mask = SetToMask(&set);
    return true;
}

bool GetProcessAffinity(uint64_t* mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Linux applies this call to a single thread, and the process id names the main thread, so the
    // answer is that thread's mask.
    if (sched_getaffinity(getpid(), sizeof(set), &set) != 0) {
        return false;
    }
    *mask = SetToMask(&set);
    return true;
}

void CurrentStackBounds(void** base, void** limit) {
    *base = nullptr;
    *limit = nullptr;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return;
    }
    void* address = nullptr;
    size_t size = 0;
    // The address returned is the lowest byte of the stack, hence the limit; adding the size gives
    // the high end. Both outputs stay null if either query fails.
    if (pthread_attr_getstack(&attr, &address, &size) == 0) {
        *limit = address;
        *base = static_cast<char*>(address) + size;
    }
    pthread_attr_destroy(&attr);
}

} // namespace Vey::Thread::Platform
