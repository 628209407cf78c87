// Bridge from the C platform layer to the base thread library.
#include "netsdk/platform/netlibbase.h"

#include <new>

#include "base/thread/Mutex.h"
#include "base/thread/Thread.h"

namespace {
using Vey::Thread::Mutex;
// The C side hands over only raw bytes, so the size and alignment that placement new relies on are
// checked here at compile time; a larger Mutex needs a larger NETLIB_BASE_MUTEX_STORAGE.
static_assert(sizeof(Mutex) <= NETLIB_BASE_MUTEX_STORAGE, "critical-section record too small for the mutex");
static_assert(alignof(Mutex) <= 16, "critical-section record alignment too small for the mutex");

Mutex* AsMutex(void* storage) {
    // The object was created by placement new in untyped storage, and launder yields a pointer the
    // language accepts as referring to it.
    return std::launder(static_cast<Mutex*>(storage));
}

// Adapts the void C entry to the signature Thread::Begin expects; the result is 0 whatever the
// entry did.
intptr_t ThreadTrampoline(void* context) {
    NetLibThreadEntry(context);
    return 0;
}
} // namespace

extern "C" {

int32_t NetLibBaseMutexInit(void* storage, const char* name) {
    Vey::Thread::MutexParameters parameters(true, name);
    // Builds the mutex in the caller's storage without allocating, so the storage must stay in
    // place until NetLibBaseMutexDestroy.
    new (storage) Mutex(&parameters);
    return 0;
}

void NetLibBaseMutexDestroy(void* storage) {
    // Runs the destructor only; the storage stays with the caller and needs another
    // NetLibBaseMutexInit before it is used again.
    AsMutex(storage)->~Mutex();
}

void NetLibBaseMutexLock(void* storage) {
    AsMutex(storage)->Lock(Vey::Thread::kTimeoutForever);
}

int32_t NetLibBaseMutexTryLock(void* storage) {
    // A zero timeout makes this a poll, and a positive result from Lock counts as acquired.
    return AsMutex(storage)->Lock(Vey::Thread::kTimeoutNone) > 0 ? 1 : 0;
}

void NetLibBaseMutexUnlock(void* storage) {
    AsMutex(storage)->Unlock();
}

int32_t NetLibBaseThreadBegin(void* startRecord, const char* name, int32_t priority, int32_t affinity) {
    Vey::Thread::ThreadParameters parameters;
    parameters.name = name != nullptr ? name : "";
    parameters.priority = priority;
    // A positive affinity is passed on as a bit mask, so 5 becomes mask 0x5; zero and negative
    // values select the default processor setting.
    if (affinity > 0) {
        parameters.processor = Vey::Thread::kProcessorUseAffinity;
        parameters.affinityMask = (uint64_t)(uint32_t)affinity;
    } else {
        parameters.processor = Vey::Thread::kProcessorDefault;
    }
    Vey::Thread::Thread thread;
    return thread.Begin(ThreadTrampoline, startRecord, &parameters) != Vey::Thread::kThreadIdInvalid ? 1 : 0;
}

void NetLibBaseThreadEnd(void) {
    Vey::Thread::EndCurrentThread(0);
}
}
