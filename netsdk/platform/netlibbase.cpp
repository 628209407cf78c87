// Bridge from the C platform layer to the base thread library.
#include "netsdk/platform/netlibbase.h"

#include <mutex>
#include <new>
#include <thread>

namespace {
using MutexType = std::recursive_mutex;
}

extern "C" {

uint32_t NetLibBaseMutexSize(void) {
    return (uint32_t)sizeof(MutexType);
}

int32_t NetLibBaseMutexInit(void* storage, const char* name) {
    (void)name;
    new (storage) MutexType();
    return 0;
}

void NetLibBaseMutexDestroy(void* storage) {
    static_cast<MutexType*>(storage)->~MutexType();
}

void NetLibBaseMutexLock(void* storage) {
    static_cast<MutexType*>(storage)->lock();
}

int32_t NetLibBaseMutexTryLock(void* storage) {
    return static_cast<MutexType*>(storage)->try_lock() ? 1 : 0;
}

void NetLibBaseMutexUnlock(void* storage) {
    static_cast<MutexType*>(storage)->unlock();
}

int32_t NetLibBaseThreadBegin(NetLibBaseThreadFuncT* function, void* argument, const char* name,
                              int32_t priority, int32_t affinity) {
    (void)name;
    (void)priority;
    (void)affinity;
    try {
        std::thread(function, argument).detach();
    } catch (...) {
        return 0;
    }
    return 1;
}

void NetLibBaseThreadEnd(void) {}
}
