/* Asynchronous host-name lookup (one "SocketLookup" thread per name) and the host-name cache. */
#include "netsdk/socket/socketpriv.h"
#include "netsdk/socket/socketsys.h"

#include <string.h>

/* Turns host names into 32-bit addresses without blocking the caller. SocketLookup answers at once
   from address text or the cache, joins a running lookup of the same name, or starts a thread that
   resolves the name, fills the cache and publishes the result. Records stay on the state's list
   under the global section and are counted by reference: one for each caller and one for the
   thread. SocketLookupFree gives a caller's reference back, and SocketLookupReap later unlinks and
   frees what nobody holds. The cache has its own section, which may be entered while the global
   one is held, so cache code must not enter the global one. */
#define HOSTNAME_CACHE_ENTRIES (16)
#define HOSTNAME_CACHE_LIFETIME (30000)
#define SOCKET_LOOKUP_RESULTS (16)

/* An empty name marks a free slot. The tick is the time of adding and is not renewed by hits, so
   an entry ends 30 seconds after it was stored. */
typedef struct HostnameCacheEntryT {
    char name[256];
    uint32_t address;
    uint32_t tick;
} HostnameCacheEntryT;

struct HostnameCacheT {
    NetLibCritT crit;
    uint32_t groupId;
    void* groupData;
    HostnameCacheEntryT entries[HOSTNAME_CACHE_ENTRIES];
};

HostnameCacheT* HostnameCacheCreate(uint32_t groupId, void* groupData) {
    HostnameCacheT* cache =
        (HostnameCacheT*)NetLibMemAlloc((int32_t)sizeof(*cache), 'fskt', groupId, groupData);
    if (cache == NULL) {
        return NULL;
    }
    NetLibMemClear(cache, (int32_t)sizeof(*cache));
    cache->groupId = groupId;
    cache->groupData = groupData;
    if (NetLibCritInitAlways(&cache->crit, "HostnameCache") != 0) {
        NetLibMemFree(cache, 'fskt', groupId, groupData);
        return NULL;
    }
    return cache;
}

void HostnameCacheDestroy(HostnameCacheT* cache) {
    if (cache != NULL) {
        NetLibCritKill(&cache->crit);
        NetLibMemFree(cache, 'fskt', cache->groupId, cache->groupData);
    }
}

/* Clears expired entries; returns the live entry of the name or null. Under the cache's section. */
static HostnameCacheEntryT* HostnameCacheFind(HostnameCacheT* cache, const char* name)
    NETLIB_REQUIRES(cache->crit) {
    uint32_t now = NetLibTick();
    HostnameCacheEntryT* found = NULL;
    for (int32_t i = 0; i < HOSTNAME_CACHE_ENTRIES; ++i) {
        HostnameCacheEntryT* entry = &cache->entries[i];
        if (entry->name[0] == '\0') {
            continue;
        }
        /* The unsigned difference stays right when the tick wraps: stored at 0xFFFFFF00 and read
           at 100, the age is 356. */
        if ((int32_t)(now - entry->tick) >= HOSTNAME_CACHE_LIFETIME) {
            NetLibMemClear(entry, (int32_t)sizeof(*entry));
            continue;
        }
        /* The scan goes on after a match so that expired entries further on are cleared too;
           HostnameCacheAdd relies on this to find free slots. */
        if (found == NULL && strcmp(entry->name, name) == 0) {
            found = entry;
        }
    }
    return found;
}

/* Returns 0 when the name is not cached. The address is copied out inside the section because the
   entry may be cleared as soon as it is left. */
uint32_t HostnameCacheGet(HostnameCacheT* cache, const char* name) {
    if (cache == NULL || name == NULL) {
        return 0;
    }
    SocketCritEnter(cache->crit);
    HostnameCacheEntryT* entry = HostnameCacheFind(cache, name);
    uint32_t address = entry != NULL ? entry->address : 0;
    SocketCritLeave(cache->crit);
    return address;
}

/* A name still alive in the cache keeps its old address and tick. When all 16 slots are live the
   new name is not stored, and later lookups resolve it again. */
void HostnameCacheAdd(HostnameCacheT* cache, const char* name, uint32_t address) {
    if (cache == NULL || name == NULL || name[0] == '\0') {
        return;
    }
    SocketCritEnter(cache->crit);
    if (HostnameCacheFind(cache, name) == NULL) {
        for (int32_t i = 0; i < HOSTNAME_CACHE_ENTRIES; ++i) {
            HostnameCacheEntryT* entry = &cache->entries[i];
            if (entry->name[0] == '\0') {
                NetLibStrnzcpy(entry->name, name, (int32_t)sizeof(entry->name));
                entry->address = address;
                entry->tick = NetLibTick();
                break;
            }
        }
    }
    SocketCritLeave(cache->crit);
}

int32_t SocketLookupDone(SocketLookupT* lookup) {
    return SOCKET_LOAD(lookup->status);
}

/* Called once for each SocketLookup that returned this record. A record that is not orphaned stays
   on the list for SocketLookupReap even at zero references. */
void SocketLookupFree(SocketLookupT* lookup) {
    if (lookup == NULL) {
        return;
    }
    SocketCritEnter(NETLIB_GLOBAL_CRIT);
    lookup->refCount -= 1;
    int32_t release = lookup->orphaned && lookup->refCount <= 0;
    SocketCritLeave(NETLIB_GLOBAL_CRIT);
    if (release) {
        uint32_t groupId;
        void* groupData;
        /* The memory group is queried rather than read from Socket_pState, so this path does not
           depend on the layer's state. */
        NetLibMemGroupQuery(&groupId, &groupData);
        NetLibMemFree(lookup, 'fskt', groupId, groupData);
    }
}

static void SocketLookupThread(void* argument) {
    SocketLookupT* lookup = (SocketLookupT*)argument;
    SocketStateT* state = Socket_pState;
    SockaddrStorageT results[SOCKET_LOOKUP_RESULTS];
    int32_t count = SocketSysResolve(lookup->name, results, SOCKET_LOOKUP_RESULTS);
    int32_t status = -1;
    uint32_t address = 0;
    if (count > 0) {
        int32_t i = 0;
        /* Takes the first IPv4 result wherever it stands, so a virtual address is used just for
           hosts that have none. */
        while (i < count && results[i].any.family != SOCKET_AF_INET) {
            ++i;
        }
        if (i < count) {
            address = SockaddrInGetAddr(&results[i].any);
        } else {
            /* IPv6 only: the peer gets a virtual address */
            int32_t mapped = SocketAddrMapAddress(state->addrMap, &results[0].any, SOCKET_ADDR_IN6_LEN);
            /* Both a failure code and the 0 for no memory become 0, which leaves the status at -1.
               Virtual numbers stay below 0x1000000 and so are positive. */
            address = mapped > 0 ? (uint32_t)mapped : 0;
        }
        if (address != 0) {
            status = 1;
            HostnameCacheAdd(state->hostCache, lookup->name, address);
        }
    }
    SocketCritEnter(NETLIB_GLOBAL_CRIT);
    lookup->address = address;
    /* The address is written before the status, so a caller that polls without the section and
       sees a status other than 0 can read it. */
    SOCKET_STORE(lookup->status, status);
    lookup->refCount -= 1;
    /* Set last, after the thread has dropped its reference, because SocketLookupReap may free the
       record once it is set and the section is left. */
    SOCKET_STORE(lookup->threadDone, 1);
    SocketCritLeave(NETLIB_GLOBAL_CRIT);
}

/* Null means a bad argument, no memory or a layer that is not started; a failed resolve is instead
   reported through the status as -1. Status 0 is still running and 1 is found. */
SocketLookupT* SocketLookup(const char* name, int32_t timeout) {
    SocketStateT* state = Socket_pState;
    if (state == NULL || name == NULL || timeout < 0) {
        return NULL;
    }
    SocketLookupT* lookup =
        (SocketLookupT*)NetLibMemAlloc((int32_t)sizeof(*lookup), 'fskt', state->groupId, state->groupData);
    if (lookup == NULL) {
        return NULL;
    }
    NetLibMemClear(lookup, (int32_t)sizeof(*lookup));
    lookup->Done = SocketLookupDone;
    lookup->Free = SocketLookupFree;
    NetLibStrnzcpy(lookup->name, name, (int32_t)sizeof(lookup->name));

    SocketCritEnter(NETLIB_GLOBAL_CRIT);
    for (SocketLookupT* pending = state->lookups; pending != NULL; pending = pending->next) {
        /* Finished records are not shared; a repeated name then goes to the cache or to a new
           thread. The comparison uses the copied name, so both sides were cut to the same length. */
        if (SOCKET_LOAD(pending->status) == 0 && strcmp(pending->name, lookup->name) == 0) {
            pending->refCount += 1;
            SocketCritLeave(NETLIB_GLOBAL_CRIT);
            NetLibMemFree(lookup, 'fskt', state->groupId, state->groupData);
            return pending;
        }
    }
    lookup->refCount = 1;
    lookup->next = state->lookups;
    state->lookups = lookup;

    uint32_t address = SocketInTextGetAddr(lookup->name);
    if (address == 0) {
        address = HostnameCacheGet(state->hostCache, lookup->name);
    }
    if (address != 0) {
        lookup->address = address;
        SOCKET_STORE(lookup->status, 1);
        /* No thread runs for this record, but SocketLookupReap waits for the flag before it frees
           anything. */
        SOCKET_STORE(lookup->threadDone, 1);
        SocketCritLeave(NETLIB_GLOBAL_CRIT);
        return lookup;
    }
    /* The thread's reference is counted before it starts. The section is held until the end, so
       the thread cannot publish its result while this function is still changing the record. */
    lookup->refCount += 1;
    NetLibThreadParamsT params;
    params.priority = 0;
    params.affinity = state->affinity;
    params.name = "SocketLookup";
    params.verbosity = state->debugLevel - 1;
    if (NetLibThreadCreate(SocketLookupThread, lookup, &params) != 0) {
        /* No thread will give this reference back, so it is taken off here; the caller still gets
           the record and sees -1. */
        lookup->refCount -= 1;
        SOCKET_STORE(lookup->status, -1);
        SOCKET_STORE(lookup->threadDone, 1);
    }
    SocketCritLeave(NETLIB_GLOBAL_CRIT);
    return lookup;
}

/* Walks by the address of the link, so removing the first record needs no special case. After a
   removal the link stays, as it already leads to the next record. */
void SocketLookupReap(SocketStateT* state) {
    SocketCritEnter(NETLIB_GLOBAL_CRIT);
    SocketLookupT** link = &state->lookups;
    while (*link != NULL) {
        SocketLookupT* lookup = *link;
        if (lookup->refCount <= 0 && SOCKET_LOAD(lookup->threadDone)) {
            *link = lookup->next;
            NetLibMemFree(lookup, 'fskt', state->groupId, state->groupData);
        } else {
            link = &lookup->next;
        }
    }
    SocketCritLeave(NETLIB_GLOBAL_CRIT);
}

int32_t SocketLookupBusy(SocketStateT* state) {
    int32_t busy = 0;
    SocketCritEnter(NETLIB_GLOBAL_CRIT);
    for (SocketLookupT* lookup = state->lookups; lookup != NULL && !busy; lookup = lookup->next) {
        busy = !SOCKET_LOAD(lookup->threadDone);
    }
    SocketCritLeave(NETLIB_GLOBAL_CRIT);
    return busy;
}
