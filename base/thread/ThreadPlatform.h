#pragma once

// The operating-system side of the thread library. No system types appear here;
// ThreadPlatform_linux.cpp implements it with POSIX threads.

#include <cstddef>
#include <cstdint>

#include "base/thread/ThreadTime.h"

namespace Vey::Thread::Platform {

uint64_t MonotonicMilliseconds();
void SleepMilliseconds(uint32_t milliseconds);
uint32_t CurrentSysThreadId();
int QueryProcessorCount();

// A recursive lock private to this process (the critical section). Uncontended locking stays in
// user space, so no spinning is added on top.
struct CriticalSection {
    alignas(16) unsigned char storage[64];
};
bool CriticalSectionInit(CriticalSection* section);
void CriticalSectionDestroy(CriticalSection* section);
void CriticalSectionEnter(CriticalSection* section);
bool CriticalSectionTryEnter(CriticalSection* section);
void CriticalSectionLeave(CriticalSection* section);

// A binary lock that other processes open by name. Not recursive: the caller counts.
struct NamedLock;
NamedLock* NamedLockOpen(const char* name);
void NamedLockClose(NamedLock* lock);
// 0 when taken, -2 when the deadline passed, -1 on failure.
int NamedLockAcquire(NamedLock* lock, ThreadTime deadline);
void NamedLockRelease(NamedLock* lock);

// A counting semaphore object with a maximum, as the kernel would keep it.
struct KernelSemaphore;
KernelSemaphore* KernelSemaphoreCreate(int32_t initialCount, int32_t maxCount);
void KernelSemaphoreDestroy(KernelSemaphore* semaphore);
// 0 when a unit was taken, -2 when the deadline passed, -1 on failure.
int KernelSemaphoreWait(KernelSemaphore* semaphore, ThreadTime deadline);
// False when the release would exceed the maximum.
bool KernelSemaphoreRelease(KernelSemaphore* semaphore, int32_t count);

// Threads. A native thread is an opaque value that is valid until the thread exits.
using NativeThread = uintptr_t;
using NativeEntry = void (*)(void* argument);
// Starts a detached thread; false when the system refuses.
bool StartNativeThread(NativeEntry entry, void* argument, uint64_t stackSize, NativeThread* thread);
NativeThread CurrentNativeThread();
[[noreturn]] void ExitCurrentNativeThread();
// The system keeps at most 15 bytes of a thread name; longer names are cut on a character boundary.
bool SetNativeThreadName(NativeThread thread, const char* name);
bool SetNativeThreadNice(uint32_t sysThreadId, int nice);
bool GetNativeThreadNice(uint32_t sysThreadId, int* nice);
bool SetNativeThreadAffinity(NativeThread thread, uint64_t mask);
bool GetNativeThreadAffinity(NativeThread thread, uint64_t* mask);
bool GetProcessAffinity(uint64_t* mask);
// High and low ends of the calling thread's stack.
void CurrentStackBounds(void** base, void** limit);

} // namespace Vey::Thread::Platform
