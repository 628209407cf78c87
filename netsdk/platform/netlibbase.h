/* Narrow C view of the base thread library used by the platform layer. */
#ifndef NETSDK_PLATFORM_NETLIBBASE_H
#define NETSDK_PLATFORM_NETLIBBASE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room reserved for one recursive mutex inside a critical-section record. */
#define NETLIB_BASE_MUTEX_STORAGE (128)

/* Constructs a recursive in-process mutex in the storage; 0 on success. */
int32_t NetLibBaseMutexInit(void* storage, const char* name);
void NetLibBaseMutexDestroy(void* storage);
/* Waits without limit. */
void NetLibBaseMutexLock(void* storage);
/* 1 when locked, 0 when held elsewhere. */
int32_t NetLibBaseMutexTryLock(void* storage);
void NetLibBaseMutexUnlock(void* storage);

/* Entry of every SDK thread (defined by the platform layer). */
void NetLibThreadEntry(void* startRecord);
/* Starts a thread on NetLibThreadEntry(startRecord); 0 when it could not be started. */
int32_t NetLibBaseThreadBegin(void* startRecord, const char* name, int32_t priority, int32_t affinity);
/* Ends the calling thread's record and the thread; does not return. */
void NetLibBaseThreadEnd(void);

#ifdef __cplusplus
}
#endif

#endif
