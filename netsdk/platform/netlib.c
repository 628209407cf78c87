/* Memory hooks, critical sections, threads, idle callbacks, tick and the cheap random spread. */
#include "netsdk/platform/netlib.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "netsdk/platform/netlibbase.h"
#include "netsdk/platform/netlibsys.h"

/* ---- memory ---- */

typedef struct NetLibMemGroupT {
    uint32_t groupId;
    void* groupData;
} NetLibMemGroupT;

static const NetLibMemGroupT NetLib_MemGroups[] = {{NETLIB_MEMGROUP_DEFAULT, NULL}};
static const int32_t NetLib_iMemGroup = 0;

void NetLibMemGroupQuery(uint32_t* groupId, void** groupData) {
    if (groupId != NULL) {
        *groupId = NetLib_MemGroups[NetLib_iMemGroup].groupId;
    }
    if (groupData != NULL) {
        *groupData = NetLib_MemGroups[NetLib_iMemGroup].groupData;
    }
}

/* The memory comes back uninitialised, which is why the callers below clear their records before
   filling them in. */
void* NetLibMemAlloc(int32_t size, uint32_t tag, uint32_t groupId, void* groupData) {
    (void)tag;
    (void)groupId;
    (void)groupData;
    /* Tested while still signed: a negative size cast to size_t would become a huge request. */
    if (size <= 0) {
        return NULL;
    }
    return malloc((size_t)size);
}

void NetLibMemFree(void* memory, uint32_t tag, uint32_t groupId, void* groupData) {
    (void)tag;
    (void)groupId;
    (void)groupData;
    free(memory);
}

/* ---- critical sections ---- */

#define NETLIB_CRIT_NAME_MAX (128)

/* The platform mutex lives in raw storage inside the record, so a section is one allocation and
   must not be moved or copied once it is set up. The group is kept so that the free names the same
   one as the allocation. */
struct NetLibCritRefT {
    _Alignas(16) unsigned char mutex[NETLIB_BASE_MUTEX_STORAGE];
    char name[NETLIB_CRIT_NAME_MAX];
    uint32_t groupId;
    void* groupData;
    int32_t alive;
};

NetLibCritRefT NetLib_GlobalCrit;
/* 0 not set up, 1 being set up or torn down, 2 ready */
static _Atomic int32_t NetLib_iGlobalCritState = 0;

static int32_t NetLibCritSetup(NetLibCritRefT* crit, const char* name);

/* Sets the global section up exactly once even when first used by two threads at a time. */
static int32_t NetLibGlobalCritEnsure(void) {
    /* Whoever moves the state from 0 to 1 does the setup. The others see 1, give up their time
       slice and look again until it is 2. When the setup fails the state returns to 0, and a
       waiting thread then makes its own attempt. */
    for (;;) {
        int32_t expected = 0;
        if (atomic_compare_exchange_strong(&NetLib_iGlobalCritState, &expected, 1)) {
            int32_t result = NetLibCritSetup(&NetLib_GlobalCrit, "lib-global");
            atomic_store(&NetLib_iGlobalCritState, result == 0 ? 2 : 0);
            return result;
        }
        if (expected == 2) {
            return 0;
        }
        NetLibSysSleepMs(0);
    }
}

static int32_t NetLibCritSetup(NetLibCritRefT* crit, const char* name) {
    /* The name is copied first, cut to 127 characters, so that the mutex is given the record's own
       copy and not the caller's pointer. */
    NetLibStrnzcpy(crit->name, name != NULL ? name : "", (int32_t)sizeof(crit->name));
    if (NetLibBaseMutexInit(crit->mutex, crit->name) != 0) {
        return -1;
    }
    crit->alive = 1;
    return 0;
}

/* A null handle pointer selects the global section, and the name is then ignored. Otherwise a
   record is allocated, cleared and set up, and the handle is written only once the mutex exists.
   On failure the handle is left null, which the enter, try and leave calls take as the global
   section. */
int32_t NetLibCritInit(NetLibCritT* crit, const char* name) {
    if (crit == NULL) {
        return NetLibGlobalCritEnsure();
    }
    uint32_t groupId;
    void* groupData;
    NetLibMemGroupQuery(&groupId, &groupData);
    NetLibCritRefT* record =
        (NetLibCritRefT*)NetLibMemAlloc((int32_t)sizeof(*record), NETLIB_MEMTAG_THREAD, groupId, groupData);
    *crit = NULL;
    if (record == NULL) {
        return -1;
    }
    NetLibMemClear(record, (int32_t)sizeof(*record));
    record->groupId = groupId;
    record->groupData = groupData;
    if (NetLibCritSetup(record, name) != 0) {
        NetLibMemFree(record, NETLIB_MEMTAG_THREAD, groupId, groupData);
        return -1;
    }
    *crit = record;
    return 0;
}

int32_t NetLibCritInitAlways(NetLibCritT* crit, const char* name) {
    return NetLibCritInit(crit, name);
}

/* Nobody may hold or wait for the section at this point, since its mutex is destroyed. */
void NetLibCritKill(NetLibCritT* crit) {
    if (crit == NULL) {
        int32_t expected = 2;
        /* State 1 keeps other threads waiting in NetLibGlobalCritEnsure while the mutex goes away.
           A second kill finds no 2 and does nothing, and a later use sets the section up again. */
        if (atomic_compare_exchange_strong(&NetLib_iGlobalCritState, &expected, 1)) {
            NetLibBaseMutexDestroy(NetLib_GlobalCrit.mutex);
            NetLib_GlobalCrit.alive = 0;
            atomic_store(&NetLib_iGlobalCritState, 0);
        }
        return;
    }
    NetLibCritRefT* record = *crit;
    if (record == NULL) {
        return;
    }
    NetLibBaseMutexDestroy(record->mutex);
    NetLibMemFree(record, NETLIB_MEMTAG_THREAD, record->groupId, record->groupData);
    *crit = NULL;
}

/* Maps a handle to the record to lock. Null and the address of the global section both lead to the
   global one, which is set up on first use. */
static NetLibCritRefT* NetLibCritResolve(NetLibCritT crit) {
    if (crit != NULL && crit != &NetLib_GlobalCrit) {
        return crit;
    }
    /* the global section is usable before start-up as well */
    if (atomic_load(&NetLib_iGlobalCritState) != 2) {
        NetLibGlobalCritEnsure();
    }
    return &NetLib_GlobalCrit;
}

void NetLibCritEnter(NetLibCritT crit) {
    NetLibBaseMutexLock(NetLibCritResolve(crit)->mutex);
}

/* Does not wait; nonzero means the section was obtained and must be left again. */
int32_t NetLibCritTry(NetLibCritT crit) {
    return NetLibBaseMutexTryLock(NetLibCritResolve(crit)->mutex);
}

void NetLibCritLeave(NetLibCritT crit) {
    NetLibBaseMutexUnlock(NetLibCritResolve(crit)->mutex);
}

/* ---- threads ---- */

typedef struct NetLibThreadStartT {
    NetLibThreadFuncT* function;
    void* argument;
    uint32_t groupId;
    void* groupData;
    int32_t verbosity;
} NetLibThreadStartT;

/* Runs on the new thread and owns the start record, which it frees only after the user function
   has returned. A function that ends its thread in some other way would leave the record
   allocated. */
void NetLibThreadEntry(void* argument) {
    NetLibThreadStartT* start = (NetLibThreadStartT*)argument;
    NetLibThreadFuncT* function = start->function;
    void* userArgument = start->argument;
    function(userArgument);
    NetLibMemFree(start, NETLIB_MEMTAG_THREAD, start->groupId, start->groupData);
    NetLibBaseThreadEnd();
}

/* The function and its argument travel to the new thread in a heap record, because this call may
   return before that thread runs. Null params mean an empty name, default priority and all
   processors. */
int32_t NetLibThreadCreate(NetLibThreadFuncT* function, void* argument, const NetLibThreadParamsT* params) {
    uint32_t groupId;
    void* groupData;
    NetLibMemGroupQuery(&groupId, &groupData);
    NetLibThreadStartT* start = (NetLibThreadStartT*)NetLibMemAlloc((int32_t)sizeof(*start),
                                                                    NETLIB_MEMTAG_THREAD, groupId, groupData);
    if (start == NULL) {
        return -1;
    }
    NetLibMemClear(start, (int32_t)sizeof(*start));
    start->function = function;
    start->argument = argument;
    start->groupId = groupId;
    start->groupData = groupData;
    start->verbosity = params != NULL ? params->verbosity : 0;
    const char* name = (params != NULL && params->name != NULL) ? params->name : "";
    int32_t priority = params != NULL ? params->priority : 0;
    int32_t affinity = params != NULL ? params->affinity : 0;
    /* Zero means that no thread began, so the record is still ours to free. After a success the
       new thread may already have freed it, and it must not be touched here. */
    if (NetLibBaseThreadBegin(start, name, priority, affinity > 0 ? affinity : 0) == 0) {
        NetLibMemFree(start, NETLIB_MEMTAG_THREAD, groupId, groupData);
        return -2;
    }
    return 0;
}

void NetLibSleep(uint32_t milliseconds) {
    NetLibSysSleepMs(milliseconds);
}

/* ---- tick ---- */

static _Atomic(NetLibTickFuncT*) NetLib_pTickFunc = NetLibTickDefault;
/* Stays 0 until NetLibStartup fills it in; NetLibTickUsec asks the system itself while it is 0. */
static uint64_t NetLib_uCounterFrequency = 0;

uint32_t NetLibTickDefault(void) {
    return NetLibSysTickMs();
}

uint32_t NetLibTick(void) {
    NetLibTickFuncT* tickFunc = atomic_load_explicit(&NetLib_pTickFunc, memory_order_acquire);
    return tickFunc();
}

/* The release store pairs with the acquire load in NetLibTick, so a thread that sees the new
   function also sees what was written before it was set. */
void NetLibTickSet(NetLibTickFuncT* tickFunc) {
    atomic_store_explicit(&NetLib_pTickFunc, tickFunc != NULL ? tickFunc : NetLibTickDefault,
                          memory_order_release);
}

uint64_t NetLibTickUsec(void) {
    uint64_t frequency = NetLib_uCounterFrequency;
    if (frequency == 0) {
        frequency = NetLibSysCounterFrequency();
    }
    uint64_t counter = NetLibSysCounter();
    /* split to keep counter x 1e6 inside 64 bits */
    return (counter / frequency) * 1000000u + ((counter % frequency) * 1000000u) / frequency;
}

/* ---- cheap random spread ---- */

static _Atomic uint32_t NetLib_uRandSeed = 0;

/* Steps a shared seed and reduces it to 0..bound-1. A seed of 1 becomes 125, so a bound of 10
   yields 5. Values stay below 2796203, so a larger bound is not fully covered. */
uint32_t NetLibRandom(uint32_t bound) {
    if (bound == 0) {
        return 0;
    }
    uint32_t seed = atomic_load(&NetLib_uRandSeed);
    uint32_t next;
    /* When another thread changed the seed first, the failed exchange reloads it and the step is
       redone from there, so two callers do not use up the same step. */
    do {
        next = seed == 0 ? NetLibTick() : seed;
        next = (uint32_t)(next * 125u) % 2796203u;
    } while (!atomic_compare_exchange_weak(&NetLib_uRandSeed, &seed, next));
    return next % bound;
}

/* ---- idle list and the "NetLib" thread ---- */

typedef struct NetLibIdleEntryT {
    NetLibIdleFuncT* callback;
    void* argument;
} NetLibIdleEntryT;

/* Entries 0 to count-1 are in use, though some may be gaps with a null callback. Gaps count
   towards the limit until an update pass closes them. */
static NetLibIdleEntryT NetLib_IdleList[NETLIB_IDLE_MAX];
static _Atomic int32_t NetLib_iIdleCount = 0;
static _Atomic int32_t NetLib_iIdleThreadState = -1;
/* Held for a whole update pass, callbacks included, unlike the list lock below. It lets one thread
   at a time run callbacks and lets NetLibIdleSync wait for them. */
static NetLibCritT NetLib_IdleCrit = NULL;
/* guards the list itself; held only for a few instructions, never across a callback */
static atomic_flag NetLib_IdleListLock = ATOMIC_FLAG_INIT;

static void NetLibIdleListLock(void) {
    while (atomic_flag_test_and_set_explicit(&NetLib_IdleListLock, memory_order_acquire)) {
    }
}

static void NetLibIdleListUnlock(void) {
    atomic_flag_clear_explicit(&NetLib_IdleListLock, memory_order_release);
}

/* Empties the list, so callbacks added before start-up are lost. */
static void NetLibCommonInit(void) {
    NetLibMemClear(NetLib_IdleList, (int32_t)sizeof(NetLib_IdleList));
    atomic_store(&NetLib_iIdleCount, 0);
    NetLibCritInit(NULL, "lib-global");
    NetLibCritInit(&NetLib_IdleCrit, "lib-idle");
}

/* The idle thread must have stopped by now, because it uses the idle section on each pass. */
static void NetLibCommonShutdown(void) {
    NetLibCritKill(&NetLib_IdleCrit);
    NetLibCritKill(NULL);
}

static void NetLibIdleThread(void* argument) {
    (void)argument;
    int32_t expected = 2;
    /* a stop may already have been requested before the thread got going */
    if (!atomic_compare_exchange_strong(&NetLib_iIdleThreadState, &expected, 0)) {
        /* Each round runs the callbacks and then sleeps 50 ms, so a stop request is noticed only
           after the current pass and its sleep. */
        while (atomic_load(&NetLib_iIdleThreadState) == 1) {
            NetLibIdleUpdate();
            NetLibSysSleepMs(50);
        }
    }
    /* This tells NetLibShutdown that the thread is done with the list and its section, so it has
       to stay the last step. */
    atomic_store(&NetLib_iIdleThreadState, 0);
}

void NetLibStartup(int32_t priority, int32_t affinity) {
    NetLibCommonInit();
    NetLibThreadParamsT params;
    params.priority = priority;
    params.affinity = affinity;
    params.name = "NetLib";
    params.verbosity = 1;
    /* running from here on, so a shutdown right after start-up waits for the thread */
    atomic_store(&NetLib_iIdleThreadState, 1);
    /* If no thread starts, the state goes back to 0 and a shutdown does not wait for one.
       NetLibIdleUpdate can still be called by hand. */
    if (NetLibThreadCreate(NetLibIdleThread, NULL, &params) != 0) {
        atomic_store(&NetLib_iIdleThreadState, 0);
    }
    NetLib_uCounterFrequency = NetLibSysCounterFrequency();
}

void NetLibShutdown(void) {
    int32_t expected = 1;
    /* Only a running thread is asked to stop and waited for; in any other state there is nothing
       to wait for. Called from an idle callback on that thread, the wait would not end. */
    if (atomic_compare_exchange_strong(&NetLib_iIdleThreadState, &expected, 2)) {
        while (atomic_load(&NetLib_iIdleThreadState) > 0) {
            NetLibSysSleepMs(1);
        }
    }
    NetLibCommonShutdown();
}

int32_t NetLibIdleThreadState(void) {
    return atomic_load(&NetLib_iIdleThreadState);
}

/* Duplicates are accepted and run once per entry. A callback may add entries, and they are reached
   in the same pass because the count is read again at each step. */
void NetLibIdleAdd(NetLibIdleFuncT* callback, void* argument) {
    if (callback == NULL) {
        return;
    }
    NetLibIdleListLock();
    int32_t count = atomic_load(&NetLib_iIdleCount);
    /* a full list refuses the entry rather than overrun */
    if (count < NETLIB_IDLE_MAX) {
        NetLib_IdleList[count].callback = callback;
        NetLib_IdleList[count].argument = argument;
        atomic_store(&NetLib_iIdleCount, count + 1);
    }
    NetLibIdleListUnlock();
}

/* Removes the first match only, and leaves a gap instead of moving entries, so a pass under way
   keeps its position. That pass may already have copied the entry and still call it: follow with
   NetLibIdleSync before freeing the argument. */
void NetLibIdleDel(NetLibIdleFuncT* callback, void* argument) {
    NetLibIdleListLock();
    int32_t count = atomic_load(&NetLib_iIdleCount);
    for (int32_t i = 0; i < count; ++i) {
        if (NetLib_IdleList[i].callback == callback && NetLib_IdleList[i].argument == argument) {
            NetLib_IdleList[i].callback = NULL;
            NetLib_IdleList[i].argument = NULL;
            break;
        }
    }
    NetLibIdleListUnlock();
}

void NetLibIdleSync(void) {
    if (NetLib_IdleCrit == NULL) {
        return;
    }
    /* Entering succeeds only when no other thread is in a pass, so taking the section and leaving
       it at once is enough to wait one out. */
    NetLibCritEnter(NetLib_IdleCrit);
    NetLibCritLeave(NetLib_IdleCrit);
}

void NetLibIdleUpdate(void) {
    /* If another thread is already in a pass, this call returns at once instead of queueing a
       second one. */
    if (NetLib_IdleCrit == NULL || !NetLibCritTry(NetLib_IdleCrit)) {
        return;
    }
    int32_t i = 0;
    for (;;) {
        NetLibIdleListLock();
        int32_t count = atomic_load(&NetLib_iIdleCount);
        if (i >= count) {
            NetLibIdleListUnlock();
            break;
        }
        /* The entry is copied under the lock and called after it is released, so a callback can
           add or remove entries without spinning on a lock its own thread holds. */
        NetLibIdleEntryT entry = NetLib_IdleList[i];
        if (entry.callback == NULL) {
            /* move the last entry into the gap and look at it next */
            NetLib_IdleList[i] = NetLib_IdleList[count - 1];
            NetLib_IdleList[count - 1].callback = NULL;
            NetLib_IdleList[count - 1].argument = NULL;
            atomic_store(&NetLib_iIdleCount, count - 1);
            NetLibIdleListUnlock();
            /* The index stays put because the slot now holds an entry not yet run. With A, gap, C,
               the pass runs A, moves C to slot 1, lowers the count to 2 and then runs C. A gap in
               the last slot is simply dropped. */
            continue;
        }
        NetLibIdleListUnlock();
        entry.callback(entry.argument);
        ++i;
    }
    NetLibCritLeave(NetLib_IdleCrit);
}
