/* Records shared by the files of the socket layer. */
#ifndef NETSDK_SOCKET_SOCKETPRIV_H
#define NETSDK_SOCKET_SOCKETPRIV_H

#include "netsdk/platform/netlib.h"
#include "netsdk/socket/socket.h"

#define SOCKET_VIRTUAL_PORTS (32)
#define SOCKET_SEND_CALLBACKS (8)
#define SOCKET_WAIT_MAX (63)

typedef struct SocketSendCallbackEntryT {
    SocketSendCallbackT* function;
    void* userData;
} SocketSendCallbackEntryT;

/* The lists and the virtual ports are the global section's; a socket's receive state (queue, pending
   receive, deferred resize, idle hint) is its "recvthread" section's, which C cannot name on the members:
   the functions that touch it say so instead. */
typedef struct SocketStateT {
    SocketRefT* sockets NETLIB_GUARDED_BY(NetLib_GlobalCrit);
    SocketRefT* closed NETLIB_GUARDED_BY(NetLib_GlobalCrit);
    SocketLookupT* lookups NETLIB_GUARDED_BY(NetLib_GlobalCrit);
    uint16_t
        virtualPorts[SOCKET_VIRTUAL_PORTS] NETLIB_GUARDED_BY(NetLib_GlobalCrit); /* network order, 0 = free */
    int32_t maxPacket;
    int32_t family;
    uint32_t groupId;
    void* groupData;
    uint16_t version;
    int32_t debugLevel;
    uint32_t localAddress;
    int32_t affinity;
    int32_t recvThreadState; /* 0 stopped, 1 running, 2 stop requested */
    int64_t wakeEvent;
    int32_t eventWaiters; /* threads waiting to take "recv-event-crit" from the receive thread */
    NetLibCritT eventCrit;
    SocketAddrMapT* addrMap;
    HostnameCacheT* hostCache;
    SocketSendCallbackEntryT sendCallbacks[SOCKET_SEND_CALLBACKS];
} SocketStateT;

struct SocketRefT {
    SocketRefT* next NETLIB_GUARDED_BY(NetLib_GlobalCrit);
    SocketRefT* nextClosed NETLIB_GUARDED_BY(NetLib_GlobalCrit);
    int64_t handle;
    int32_t family;
    int32_t type;
    int32_t protocol;
    int8_t state; /* 0 unknown, 1 connected, -1 failed or closed */
    uint8_t isVirtual;
    uint16_t virtualPort;
    uint8_t shutdownFlags;
    int32_t lastError;
    SockaddrT remote;
    uint8_t asyncRecv;
    int32_t debugLevel;
    uint8_t sendCallbacks;
    uint8_t isClosed;
    SocketRateT sendRate;
    SocketRateT recvRate;
    SocketCallbackT* callback NETLIB_GUARDED_BY(NetLib_GlobalCrit);
    void* callbackData NETLIB_GUARDED_BY(NetLib_GlobalCrit);
    int32_t callbackFlags NETLIB_GUARDED_BY(NetLib_GlobalCrit);
    int32_t callbackInterval NETLIB_GUARDED_BY(NetLib_GlobalCrit);
    uint32_t callbackTick NETLIB_GUARDED_BY(NetLib_GlobalCrit);
    int32_t inCallback NETLIB_GUARDED_BY(NetLib_GlobalCrit);
    uint8_t recvPending;
    /* 1 while a receive is pending and nothing is queued: callers may skip the section */
    int32_t idleHint;
    uint8_t peerClosed;
    SockaddrStorageT recvSource;
    int32_t recvSourceLength;
    NetLibCritT recvCrit;
    SocketPacketQueueT* queue;
    int32_t deferredQueueSize; /* -1 none */
    SocketPacketT* recvSlot;
    SockaddrT lastSource;
};

/* The layer's sections as the lock analysis sees them (the same sections as NetLibCritEnter and friends). */
static inline void SocketCritEnter(NetLibCritT crit) NETLIB_ACQUIRE(crit) NETLIB_NO_THREAD_SAFETY_ANALYSIS {
    NetLibCritEnter(crit);
}
static inline int32_t SocketCritTry(NetLibCritT crit)
    NETLIB_TRY_ACQUIRE(1, crit) NETLIB_NO_THREAD_SAFETY_ANALYSIS {
    return NetLibCritTry(crit);
}
static inline void SocketCritLeave(NetLibCritT crit) NETLIB_RELEASE(crit) NETLIB_NO_THREAD_SAFETY_ANALYSIS {
    NetLibCritLeave(crit);
}

/* The process-wide state; null when the layer is not started. */
extern SocketStateT* Socket_pState;

/* Releases finished lookups without references. */
void SocketLookupReap(SocketStateT* state) NETLIB_EXCLUDES(NetLib_GlobalCrit);
/* 1 while any lookup thread is still running. */
int32_t SocketLookupBusy(SocketStateT* state) NETLIB_EXCLUDES(NetLib_GlobalCrit);

/* Atomic access to fields shared between threads. */
#define SOCKET_LOAD(field) __atomic_load_n(&(field), __ATOMIC_ACQUIRE)
#define SOCKET_STORE(field, value) __atomic_store_n(&(field), (value), __ATOMIC_RELEASE)

#endif
