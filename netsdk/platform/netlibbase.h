/* Narrow C view of the base thread library used by the platform layer. */
#ifndef NETSDK_PLATFORM_NETLIBBASE_H
#define NETSDK_PLATFORM_NETLIBBASE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NetLibBaseMutexT NetLibBaseMutexT;

/* Size and alignment of the storage a recursive mutex needs. */
uint32_t NetLibBaseMutexSize(void);
/* Constructs a recursive in-process mutex in the storage; 0 on success. */
int32_t NetLibBaseMutexInit(void* storage, const char* name);
void NetLibBaseMutexDestroy(void* storage);
/* Waits without limit. */
void NetLibBaseMutexLock(void* storage);
/* 1 when locked, 0 when held elsewhere. */
int32_t NetLibBaseMutexTryLock(void* storage);
void NetLibBaseMutexUnlock(void* storage);

typedef void(NetLibBaseThreadFuncT)(void* argument);

/* Starts a detached thread; 0 when it could not be started. */
int32_t NetLibBaseThreadBegin(NetLibBaseThreadFuncT* function, void* argument, const char* name,
                              int32_t priority, int32_t affinity);
/* Ends the calling thread's record; called last by a thread started above. */
void NetLibBaseThreadEnd(void);

#ifdef __cplusplus
}
#endif

#endif
