#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread/ThreadPlatform.h"
#include "base/thread/ThreadTime.h"

namespace Vey::Thread {

struct MutexParameters {
    // True: a lock private to this process. False: a lock other processes can open by name
    // (unnamed when the name is empty, which is then private to this process as well).
    bool intraProcess = true;
    char name[128] = {};

    explicit MutexParameters(bool intraProcess = true, const char* name = nullptr);
};

// A recursive mutex. Lock takes an absolute deadline on the thread time base.
class Mutex {
public:
    // Without parameters and with useDefaults the mutex is the in-process form.
    explicit Mutex(const MutexParameters* parameters = nullptr, bool useDefaults = true);
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // False when already initialised or when the system lock cannot be created.
    bool Init(const MutexParameters* parameters);

    // New lock count (1 or more), -2 on time-out, -1 on failure.
    int Lock(ThreadTime deadline = kTimeoutForever);
    // Lock count after the release; -1 when the calling thread does not hold the lock.
    int Unlock();

    // Nesting depth; meaningful only to the holder.
    int GetLockCount() const { return mLockCount; }
    bool HasLock() const;

private:
    Platform::CriticalSection mSection{};
    Platform::NamedLock* mNamed = nullptr;
    int32_t mLockCount = 0;
    std::atomic<uintptr_t> mOwner{0};
    bool mIntraProcess = true;
    bool mInitialised = false;
};

// Locks a mutex for the lifetime of the scope.
class AutoMutex {
public:
    explicit AutoMutex(Mutex& mutex) : mMutex(mutex) { mMutex.Lock(); }
    ~AutoMutex() { mMutex.Unlock(); }
    AutoMutex(const AutoMutex&) = delete;
    AutoMutex& operator=(const AutoMutex&) = delete;

private:
    Mutex& mMutex;
};

} // namespace Vey::Thread
