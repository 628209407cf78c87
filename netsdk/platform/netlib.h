/* NetLib: bottom layer of the networking SDK (memory, text, tick, locks, threads, idle work). */
#ifndef NETSDK_PLATFORM_NETLIB_H
#define NETSDK_PLATFORM_NETLIB_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Four-character code, first character in the most significant byte. */
#define NETLIB_FOURCC(a, b, c, d)                                                                            \
    (((uint32_t)(uint8_t)(a) << 24) | ((uint32_t)(uint8_t)(b) << 16) | ((uint32_t)(uint8_t)(c) << 8) |       \
     (uint32_t)(uint8_t)(d))

/* Memory tags of the modules. */
#define NETLIB_MEMTAG_HTTP NETLIB_FOURCC('t', 'a', 'l', 'c')
#define NETLIB_MEMTAG_TLS NETLIB_FOURCC('q', 'n', 'b', 'y')
#define NETLIB_MEMTAG_SOCKET NETLIB_FOURCC('f', 's', 'k', 't')
#define NETLIB_MEMTAG_THREAD NETLIB_FOURCC('f', 't', 'h', 'd')
#define NETLIB_MEMTAG_CACERT NETLIB_FOURCC('f', 'c', 'e', 'r')
#define NETLIB_MEMTAG_CONNMGR NETLIB_FOURCC('h', 'l', 'd', 'n')
#define NETLIB_MEMTAG_UPNP NETLIB_FOURCC('o', 'r', 'r', 'n')

/* Default memory group id. */
#define NETLIB_MEMGROUP_DEFAULT NETLIB_FOURCC('d', 'f', 'l', 't')

/* ---- memory hooks and groups ---- */

/* Returns the current memory group (always ('dflt', null) in this system). */
void NetLibMemGroupQuery(uint32_t* groupId, void** groupData);
/* Heap allocation; a size of zero or less yields null. Tag and group are for bookkeeping only. */
void* NetLibMemAlloc(int32_t size, uint32_t tag, uint32_t groupId, void* groupData);
/* Releases memory from NetLibMemAlloc; null is ignored. */
void NetLibMemFree(void* memory, uint32_t tag, uint32_t groupId, void* groupData);

/* ---- memory and string helpers ("z" functions always terminate when size > 0) ---- */

void NetLibMemClear(void* buffer, int32_t length);
void NetLibMemSet(void* buffer, int32_t value, int32_t length);
void NetLibMemCopy(void* destination, const void* source, int32_t length);
void NetLibMemCopyBounded(void* destination, int32_t destinationSize, const void* source, int32_t sourceSize);
int32_t NetLibStricmp(const char* a, const char* b);
int32_t NetLibStrnicmp(const char* a, const char* b, int32_t count);
char* NetLibStristr(const char* haystack, const char* needle);
int32_t NetLibWildCompare(const char* text, const char* pattern, int32_t fold);
int32_t NetLibStricmpWild(const char* text, const char* pattern);
int32_t NetLibStrnLen(const char* text, int32_t max);
char* NetLibStrnzcpy(char* destination, const char* source, int32_t size);
int32_t NetLibStrnzcat(char* destination, const char* source, int32_t size);
int32_t NetLibStrsubzcpy(char* destination, int32_t size, const char* source, int32_t count);

/* ---- formatted output: returns the full length needed, stores at most size-1 characters ---- */

int32_t NetLibVsnprintf(char* buffer, int32_t size, const char* format, va_list args);
int32_t NetLibSnprintf(char* buffer, int32_t size, const char* format, ...);

/* ---- lock annotations: Clang's thread-safety analysis checks them (C allows them on functions and on
   data guarded by a named section, not on a member guarded by a sibling member) ---- */

#if defined(__clang__)
#define NETLIB_TSA(x) __attribute__((x))
#else
#define NETLIB_TSA(x)
#endif
#define NETLIB_CAPABILITY(x) NETLIB_TSA(capability(x))
#define NETLIB_GUARDED_BY(x) NETLIB_TSA(guarded_by(x))
#define NETLIB_PT_GUARDED_BY(x) NETLIB_TSA(pt_guarded_by(x))
#define NETLIB_REQUIRES(...) NETLIB_TSA(requires_capability(__VA_ARGS__))
#define NETLIB_ACQUIRE(...) NETLIB_TSA(acquire_capability(__VA_ARGS__))
#define NETLIB_RELEASE(...) NETLIB_TSA(release_capability(__VA_ARGS__))
#define NETLIB_TRY_ACQUIRE(...) NETLIB_TSA(try_acquire_capability(__VA_ARGS__))
#define NETLIB_EXCLUDES(...) NETLIB_TSA(locks_excluded(__VA_ARGS__))
#define NETLIB_NO_THREAD_SAFETY_ANALYSIS NETLIB_TSA(no_thread_safety_analysis)

/* ---- critical sections (a null handle or handle pointer means the global section) ---- */

typedef struct NETLIB_CAPABILITY("mutex") NetLibCritRefT NetLibCritRefT;
typedef NetLibCritRefT* NetLibCritT;

/* The global section by name, for code whose locking the analysis checks; the same section as a null
   handle. */
extern NetLibCritRefT NetLib_GlobalCrit;
#define NETLIB_GLOBAL_CRIT (&NetLib_GlobalCrit)

int32_t NetLibCritInit(NetLibCritT* crit, const char* name);
int32_t NetLibCritInitAlways(NetLibCritT* crit, const char* name);
void NetLibCritKill(NetLibCritT* crit);
void NetLibCritEnter(NetLibCritT crit);
int32_t NetLibCritTry(NetLibCritT crit);
void NetLibCritLeave(NetLibCritT crit);

/* ---- threads ---- */

typedef struct NetLibThreadParamsT {
    int32_t priority; /* 0 = default */
    int32_t affinity; /* <= 0 = all processors */
    const char* name;
    int32_t verbosity;
} NetLibThreadParamsT;

typedef void(NetLibThreadFuncT)(void* argument);

/* 0 on success, -1 when the start record cannot be allocated, -2 when the thread cannot start. */
int32_t NetLibThreadCreate(NetLibThreadFuncT* function, void* argument, const NetLibThreadParamsT* params);
/* Sleeps the calling thread for the given milliseconds. */
void NetLibSleep(uint32_t milliseconds);

/* ---- start and stop, idle callbacks ---- */

#define NETLIB_IDLE_MAX (32)

typedef void(NetLibIdleFuncT)(void* argument);

void NetLibStartup(int32_t priority, int32_t affinity);
void NetLibShutdown(void);
void NetLibIdleAdd(NetLibIdleFuncT* callback, void* argument);
void NetLibIdleDel(NetLibIdleFuncT* callback, void* argument);
void NetLibIdleSync(void);
void NetLibIdleUpdate(void);
/* -1 never started, 0 stopped, 1 running, 2 stop requested. */
int32_t NetLibIdleThreadState(void);

/* ---- tick and cheap random ---- */

typedef uint32_t(NetLibTickFuncT)(void);

/* Milliseconds; wraps at 2^32, compare by signed difference. */
uint32_t NetLibTick(void);
/* The system millisecond timer. */
uint32_t NetLibTickDefault(void);
/* Replaces the tick source (null restores the default); for tests of the wrap. */
void NetLibTickSet(NetLibTickFuncT* tickFunc);
/* Microseconds from the high-resolution counter. */
uint64_t NetLibTickUsec(void);
/* Cheap spread for jitter, not for keys: 0 when bound is 0. */
uint32_t NetLibRandom(uint32_t bound);

#ifdef __cplusplus
}
#endif

#endif
