/* Socket layer: owns every socket, receives on one "SocketRecv" thread into packet queues,
   limits rates and translates addresses for dual-stack sockets. */
#include <string.h>

#include "netsdk/socket/socketpriv.h"
#include "netsdk/socket/socketsys.h"

/* Runs the SDK's sockets on top of non-blocking system sockets. SocketCreate builds the one state
   record held here and starts the receive thread, which reserves a queue slot per socket, waits on
   the handles and fills the slots; SocketRecvfrom empties them or reads the system socket
   directly. The global section guards the socket list and the callbacks, recvCrit a socket's queue
   and pending receive, and eventCrit is held during the wait; where global and recvCrit nest,
   global comes first. A closed socket is unlinked at once, but its memory is freed later by
   SocketIdle. */
SocketStateT* Socket_pState = NULL;

/* System results to SDK ones: counts pass, "would block" is 0 and the rest are SOCKERR_* already. */
static int32_t SocketErrorMap(int32_t result) {
    if (result >= 0) {
        return result;
    }
    /* Would-block and a stream's end both look like 0 after this mapping, so SocketRecvDirect has
       to test for the end of a stream before it maps. */
    if (result == SOCKSYS_WOULDBLOCK) {
        return 0;
    }
    if (result == SOCKSYS_MSGSIZE) {
        return SOCKERR_OTHER;
    }
    return result;
}

/* Leaves a socket's section, first noting whether a caller would find nothing to take. */
static void SocketRecvCritLeave(SocketRefT* sock) NETLIB_RELEASE(sock->recvCrit) {
    const SocketPacketQueueT* queue = sock->queue;
    /* A head packet with negative length is a reservation still waiting for data, so it counts as
       nothing to take. SocketRecvfrom reads this hint without the section, which is why
       SocketRecvAhead tests the same conditions again once it has entered. */
    int32_t idle = queue != NULL && sock->recvPending && !sock->isVirtual &&
                   !(queue->numPackets > 0 && queue->packets[queue->head].length >= 0);
    SOCKET_STORE(sock->idleHint, idle);
    SocketCritLeave(sock->recvCrit);
}

static void SocketWake(SocketStateT* state) {
    /* The event is SOCKSYS_INVALID until SocketCreate has made it, so a wake before that does
       nothing. */
    if (state != NULL && state->wakeEvent >= 0) {
        SocketSysEventSet(state->wakeEvent);
    }
}

/* Calls a socket's callback unless it is already inside it. */
static void SocketCallCallback(SocketRefT* sock, int32_t flags) NETLIB_REQUIRES(NetLib_GlobalCrit) {
    /* The flag stops recursion when a callback does something that would call it again, such as a
       'push' on its own socket. The tick is taken after the return, so the interval of SocketIdle
       counts from the end of a call. */
    if (sock->callback != NULL && !sock->inCallback) {
        sock->inCallback = 1;
        sock->callback(sock, flags, sock->callbackData);
        sock->inCallback = 0;
        sock->callbackTick = NetLibTick();
    }
}

/* Applies a deferred queue resize; under the socket's section with no receive pending. */
static void SocketApplyDeferredResize(SocketStateT* state, SocketRefT* sock) NETLIB_REQUIRES(sock->recvCrit) {
    /* -1 means that no resize is waiting. While a receive is pending, recvSlot points into the
       present queue, so the queue may not be replaced until that flag is cleared. */
    if (sock->deferredQueueSize >= 0 && !sock->recvPending) {
        sock->queue =
            SocketPacketQueueResize(sock->queue, sock->deferredQueueSize, state->groupId, state->groupData);
        sock->deferredQueueSize = -1;
    }
}

/* Gives back a reserved receive slot that has no data yet, so that nothing else can be written over by
   that receive or point into a queue freed under it. Under the socket's section. */
static void SocketRecvCancel(SocketStateT* state, SocketRefT* sock) NETLIB_REQUIRES(sock->recvCrit) {
    if (!sock->recvPending) {
        return;
    }
    SocketPacketQueueT* queue = sock->queue;
    SocketPacketT* slot = sock->recvSlot;
    /* Only a slot still without data that is also the newest in the queue can be taken back, since
       the unalloc names no slot. */
    if (queue != NULL && slot != NULL && slot->length < 0 && queue->numPackets > 0) {
        /* The newest slot lies just before tail and wraps around: with 8 slots and tail 0 it is
           slot 7. */
        int16_t last = (int16_t)(queue->tail == 0 ? queue->numSlots - 1 : queue->tail - 1);
        if (slot == &queue->packets[last]) {
            SocketPacketQueueUnalloc(queue);
        }
    }
    /* Cleared before the resize below, which does nothing while a receive is pending. */
    sock->recvPending = 0;
    sock->recvSlot = NULL;
    SocketApplyDeferredResize(state, sock);
}

/* Source address of a datagram in the 16-byte form callers use, with the receive tick in bytes 8 to 11. */
static void SocketSourceToCaller(SocketStateT* state, SocketRefT* sock, SockaddrStorageT* source,
                                 SockaddrT* out) {
    if (sock->family == SOCKET_AF_INET6 && source->any.family == SOCKET_AF_INET6) {
        SockaddrStorageT translated;
        int32_t length = SOCKET_ADDR_IN_LEN;
        /* The family set in the target record tells the translation which form is wanted. */
        translated.any.family = SOCKET_AF_INET;
        const SockaddrT* result =
            SocketAddrMapTranslate(state->addrMap, &translated.any, &source->any, &length);
        /* Copies from the returned pointer, which need not be the record passed in. */
        NetLibMemCopy(out, result, SOCKET_ADDR_IN_LEN);
    } else {
        NetLibMemCopy(out, &source->any, SOCKET_ADDR_IN_LEN);
    }
    /* Comes after the copy, which would otherwise overwrite the tick in bytes 8 to 11. */
    SockaddrInSetMisc(out, NetLibTick());
}

/* One step of the receive thread for a socket: complete a pending receive, post a new one.
   Under the global section and the socket's section. */
static void SocketRecvService(SocketStateT* state, SocketRefT* sock)
    NETLIB_REQUIRES(NetLib_GlobalCrit, sock->recvCrit) {
    /* Bounds the work for one socket to numSlots + 1 rounds, so a busy sender cannot keep the
       thread here. With a one-slot queue that is two rounds: the first may complete a receive and
       post the next, the second tries that one. The queue is read afresh in the condition because
       a resize may have replaced it. */
    for (int32_t round = 0; round <= sock->queue->numSlots; ++round) {
        /* Pending means that a slot is reserved, not that the system is reading. The read itself
           happens here and returns at once if there is no data. */
        if (sock->recvPending) {
            SocketPacketT* slot = sock->recvSlot;
            int32_t result;
            SockaddrStorageT source;
            NetLibMemClear(&source, (int32_t)sizeof(source));
            if (sock->type == SOCKET_TYPE_STREAM) {
                result = SocketSysRecv(sock->handle, slot->data, SOCKET_PACKET_MAX);
            } else {
                int32_t sourceLength = 0;
                result = SocketSysRecvFrom(sock->handle, slot->data, SOCKET_PACKET_MAX, &source.any,
                                           &sourceLength);
            }
            /* The reservation stays in place, and the thread then adds the handle to those it
               waits on. */
            if (result == SOCKSYS_WOULDBLOCK) {
                return;
            }
            /* Cleared before the result is handled, so that the deferred resizes below can take
               effect. */
            sock->recvPending = 0;
            sock->recvSlot = NULL;
            /* Zero bytes end a stream but are a valid empty datagram, hence the test of the type. */
            if (result < 0 || (result == 0 && sock->type == SOCKET_TYPE_STREAM)) {
                /* failed, or the peer closed the stream: give the slot back and stop posting */
                if (slot->length < 0) {
                    SocketPacketQueueUnalloc(sock->queue);
                }
                /* not yet connected is no end: the next wake posts again */
                if (sock->type == SOCKET_TYPE_STREAM && result != SOCKERR_NOTCONN) {
                    /* Stops further posting for this socket and lets SocketConnState report the
                       close once the queue is empty. */
                    sock->peerClosed = 1;
                }
                SocketApplyDeferredResize(state, sock);
                return;
            }
            /* a 'push' may have dropped the reservation meanwhile; the data then has no slot */
            if (slot->length < 0) {
                if (sock->type != SOCKET_TYPE_STREAM) {
                    SocketSourceToCaller(state, sock, &source, &slot->source);
                } else {
                    /* Stream data has no sender address; clearing keeps an earlier packet's source
                       out of the slot. */
                    NetLibMemClear(&slot->source, (int32_t)sizeof(slot->source));
                }
                slot->tick = NetLibTick();
                /* Set last, because a length of 0 or more is what marks the slot as filled for
                   readers of the queue. */
                slot->length = result;
            }
            /* Must follow the filling of the slot: a resize may replace the queue that slot points
               into. */
            SocketApplyDeferredResize(state, sock);
            if (sock->callbackFlags & SOCKET_CALLBACK_RECV) {
                /* The data is already queued when the callback runs. Both the global section and
                   this socket's section are held during the call. */
                SocketCallCallback(sock, SOCKET_CALLBACK_RECV);
            }
        }
        /* Tested again in each round, as the callback may have changed the socket. A full queue
           also ends posting; SocketRecvfrom wakes the thread once it has made room. */
        if (sock->handle < 0 || sock->peerClosed || !sock->asyncRecv ||
            SocketPacketQueueStatus(sock->queue, 'pful') == 1) {
            return;
        }
        SocketApplyDeferredResize(state, sock);
        /* Reserves the slot now and lets the next round try to fill it. The thread relies on this
           pending state to decide whether the handle is waited on. */
        sock->recvSlot = SocketPacketQueueAlloc(sock->queue);
        sock->recvPending = 1;
    }
}

static void SocketRecvThread(void* argument) {
    SocketStateT* state = (SocketStateT*)argument;
    int64_t handles[SOCKET_WAIT_MAX];
    /* The state is 1 while the thread should run, 2 once SocketDestroy has asked it to stop and 0
       after it has ended. */
    while (SOCKET_LOAD(state->recvThreadState) == 1) {
        int32_t count = 0;
        SocketCritEnter(NETLIB_GLOBAL_CRIT);
        for (SocketRefT* sock = state->sockets; sock != NULL && count < SOCKET_WAIT_MAX; sock = sock->next) {
            /* bind, close and control change these under the socket's own lock */
            SocketCritEnter(sock->recvCrit);
            if (!sock->isVirtual && sock->handle >= 0 && sock->asyncRecv) {
                SocketRecvService(state, sock);
                /* Only sockets with a posted receive are waited on. One with a full queue is left
                   out, since its unread data would end every wait at once. */
                if (sock->recvPending) {
                    handles[count++] = sock->handle;
                }
            }
            SocketRecvCritLeave(sock);
        }
        /* Entered before the global section is left, so there is no gap between collecting the
           handles and waiting on them. A closer that unlinks its socket afterwards has to wait for
           eventCrit, and so cannot close a handle that is still in this array. */
        SocketCritEnter(state->eventCrit);
        SocketCritLeave(NETLIB_GLOBAL_CRIT);
        if (SocketSysEventWait(state->wakeEvent, handles, count)) {
            SocketSysEventReset(state->wakeEvent);
        }
        SocketCritLeave(state->eventCrit);
        /* Holds back the next round while a closer is counted in eventWaiters; otherwise this
           thread could take eventCrit again before the closer gets it. A stop request also ends
           the pause. */
        while (SOCKET_LOAD(state->eventWaiters) > 0 && SOCKET_LOAD(state->recvThreadState) == 1) {
            NetLibSleep(1);
        }
    }
    /* The last use of state in this thread: SocketDestroy waits for this 0 before it frees the
       record. */
    SOCKET_STORE(state->recvThreadState, 0);
}

/* Periodic work registered by SocketCreate: it makes the interval callbacks, frees closed sockets
   and reaps lookups. SocketDestroy also calls it once directly. */
static void SocketIdle(void* argument) NETLIB_EXCLUDES(NetLib_GlobalCrit) {
    SocketStateT* state = (SocketStateT*)argument;
    uint32_t now = NetLibTick();
    SocketCritEnter(NETLIB_GLOBAL_CRIT);
    for (SocketRefT* sock = state->sockets; sock != NULL; sock = sock->next) {
        /* The signed difference stays right when the tick counter wraps: with now at 5 and the
           last tick at 0xfffffffb it is 10. An interval of 0 or less means no periodic calls. */
        if (sock->callback != NULL && sock->callbackInterval > 0 && !sock->inCallback &&
            (int32_t)(now - sock->callbackTick) > sock->callbackInterval) {
            /* Flags of 0 tell the callback that the interval elapsed and not that data arrived. */
            SocketCallCallback(sock, 0);
        }
    }
    /* Freeing comes after the loop above because a callback may close its own socket while that
       loop still has to read its next pointer. The closed list has its own link, nextClosed, so
       closing leaves next untouched. */
    while (state->closed != NULL) {
        SocketRefT* sock = state->closed;
        state->closed = sock->nextClosed;
        NetLibCritKill(&sock->recvCrit);
        NetLibMemFree(sock, 'fskt', state->groupId, state->groupData);
    }
    SocketCritLeave(NETLIB_GLOBAL_CRIT);
    SocketLookupReap(state);
}

/* Builds the layer step by step, with a separate error code for most steps. Once the state is
   published, a failing step undoes the earlier ones through SocketDestroy. A second call while the
   layer is up is refused. */
int32_t SocketCreate(int32_t priority, int32_t reserved, int32_t affinity) {
    (void)reserved;
    if (Socket_pState != NULL) {
        return SOCKERR_CREATE_STARTED;
    }
    uint32_t groupId;
    void* groupData;
    NetLibMemGroupQuery(&groupId, &groupData);
    SocketStateT* state = (SocketStateT*)NetLibMemAlloc((int32_t)sizeof(*state), 'fskt', groupId, groupData);
    if (state == NULL) {
        return SOCKERR_CREATE_MEMORY;
    }
    /* SocketDestroy may meet a half-built record, so members not yet set up must read as zero. */
    NetLibMemClear(state, (int32_t)sizeof(*state));
    state->maxPacket = SOCKET_PACKET_MAX;
    state->family = SOCKET_AF_INET6;
    state->groupId = groupId;
    state->groupData = groupData;
    state->debugLevel = 1;
    state->affinity = affinity;
    /* 0 would pass SocketWake's test for a usable event, so the cleared value will not do here. */
    state->wakeEvent = SOCKSYS_INVALID;
    /* Published before the remaining steps because SocketDestroy finds the state through this
       pointer. */
    Socket_pState = state;

    NetLibStartup(priority, affinity);
    NetLibIdleAdd(SocketIdle, state);
    if (SocketSysStartup() != 0) {
        /* The network did not start, so 1 is passed to skip the system cleanup that later failures
           do need. */
        SocketDestroy(1);
        return SOCKERR_CREATE_NETWORK;
    }
    state->version = 0x0202;
    if ((state->hostCache = HostnameCacheCreate(groupId, groupData)) == NULL) {
        SocketDestroy(0);
        return SOCKERR_CREATE_CACHE;
    }
    if ((state->wakeEvent = SocketSysEventCreate()) < 0) {
        SocketDestroy(0);
        return SOCKERR_CREATE_WAKE;
    }
    if (NetLibCritInit(&state->eventCrit, "recv-event-crit") != 0 ||
        (state->addrMap = SocketAddrMapCreate(groupId, groupData)) == NULL) {
        SocketDestroy(0);
        return SOCKERR_CREATE_MEMORY;
    }
    /* Set before the thread is created, since its loop ends at once if it reads anything but 1. */
    SOCKET_STORE(state->recvThreadState, 1);
    NetLibThreadParamsT params;
    params.priority = priority;
    params.affinity = affinity;
    params.name = "SocketRecv";
    params.verbosity = state->debugLevel;
    if (NetLibThreadCreate(SocketRecvThread, state, &params) != 0) {
        /* No thread exists to set this to 0, and SocketDestroy would wait for it endlessly if it
           stayed 1. */
        SOCKET_STORE(state->recvThreadState, 0);
        SocketDestroy(0);
        return SOCKERR_CREATE_THREAD;
    }
    return 0;
}

/* Takes the layer down in dependency order: running lookups, the idle handler, the receive thread,
   the sockets, then what they shared. A nonzero keepNetwork leaves the system's network started. */
int32_t SocketDestroy(uint32_t keepNetwork) {
    SocketStateT* state = Socket_pState;
    if (state == NULL) {
        return SOCKERR_FAILED;
    }
    /* Lookups still running use the state, so nothing is taken apart before they are done. */
    while (SocketLookupBusy(state)) {
        NetLibSleep(1);
    }
    NetLibIdleDel(SocketIdle, state);
    NetLibIdleSync();
    if (SOCKET_LOAD(state->recvThreadState) == 1) {
        /* The stop request must be stored before the wake; otherwise the thread could go round
           once more and wait again. */
        SOCKET_STORE(state->recvThreadState, 2);
        SocketWake(state);
        while (SOCKET_LOAD(state->recvThreadState) != 0) {
            NetLibSleep(1);
        }
    }
    /* Reads the head afresh each time, as SocketClose unlinks the socket it is given. The section
       is left first because closing waits for the receive side and enters the section itself. */
    for (;;) {
        SocketCritEnter(NETLIB_GLOBAL_CRIT);
        SocketRefT* first = state->sockets;
        SocketCritLeave(NETLIB_GLOBAL_CRIT);
        if (first == NULL) {
            break;
        }
        SocketClose(first);
    }
    /* The idle handler is already removed, so this direct call is what frees the sockets closed
       just above. */
    SocketIdle(state);
    HostnameCacheDestroy(state->hostCache);
    SocketAddrMapDestroy(state->addrMap);
    NetLibCritKill(&state->eventCrit);
    SocketSysEventDestroy(state->wakeEvent);
    /* a lookup still held by a caller (a connection that has not been destroyed yet) stays until its
       holder lets it go; the rest go with the layer */
    SocketCritEnter(NETLIB_GLOBAL_CRIT);
    while (state->lookups != NULL) {
        SocketLookupT* lookup = state->lookups;
        state->lookups = lookup->next;
        lookup->next = NULL;
        if (lookup->refCount > 0) {
            lookup->orphaned = 1;
        } else {
            NetLibMemFree(lookup, 'fskt', state->groupId, state->groupData);
        }
    }
    SocketCritLeave(NETLIB_GLOBAL_CRIT);
    /* Cleared before the memory is freed, so that later calls find no state and not a stale
       pointer. */
    Socket_pState = NULL;
    NetLibMemFree(state, 'fskt', state->groupId, state->groupData);
    /* Balances the NetLibStartup of SocketCreate. */
    NetLibShutdown();
    if (!keepNetwork) {
        SocketSysCleanup();
    }
    return 0;
}

/* Takes over a system handle of 0 or more, or opens a new one when handle is negative. A handle
   passed in belongs to the socket from then on: it is closed too when the setup below fails.
   Returns null on failure or before SocketCreate. */
SocketRefT* SocketOpen(int64_t handle, int32_t family, int32_t type, int32_t protocol) {
    SocketStateT* state = Socket_pState;
    if (state == NULL) {
        return NULL;
    }
    SocketRefT* sock =
        (SocketRefT*)NetLibMemAlloc((int32_t)sizeof(*sock), 'fskt', state->groupId, state->groupData);
    if (sock == NULL) {
        return NULL;
    }
    NetLibMemClear(sock, (int32_t)sizeof(*sock));
    sock->handle = handle >= 0 ? handle : SocketSysOpen(family, type, protocol);
    if (sock->handle < 0) {
        NetLibMemFree(sock, 'fskt', state->groupId, state->groupData);
        return NULL;
    }
    sock->family = family;
    sock->type = type;
    sock->protocol = protocol;
    /* Streams start without the receive thread and read directly until 'arcv' turns it on; the
       other types are served by it from the start. */
    sock->asyncRecv = type != SOCKET_TYPE_STREAM;
    sock->debugLevel = 1;
    sock->sendCallbacks = 1;
    /* 0 would count as a requested resize, so the cleared record needs this explicit -1. */
    sock->deferredQueueSize = -1;
    sock->queue =
        SocketPacketQueueCreate(type == SOCKET_TYPE_STREAM ? 8 : 1, state->groupId, state->groupData);
    /* The failures are chained so that a step runs only if all before it worked, and one cleanup
       block serves them all. */
    int32_t failed = sock->queue == NULL;
    /* The receive thread reads while it holds the global section, so a blocking handle would stall
       every caller that needs that section. */
    failed = failed || SocketSysSetOption(sock->handle, SOCKSYS_OPT_NONBLOCK, 1) != 0;
    if (!failed && type == SOCKET_TYPE_DGRAM) {
        failed = SocketSysSetOption(sock->handle, SOCKSYS_OPT_BROADCAST, 1) != 0;
    }
    if (!failed && type == SOCKET_TYPE_RAW) {
        failed = SocketSysSetOption(sock->handle, SOCKSYS_OPT_HDRINCL, 1) != 0;
    }
    if (!failed && family == SOCKET_AF_INET6) {
        /* Lets an IPv6 socket carry IPv4 traffic as well, which the address translation in bind,
           connect and send relies on. */
        failed = SocketSysSetOption(sock->handle, SOCKSYS_OPT_V6ONLY, 0) != 0;
    }
    failed = failed || NetLibCritInit(&sock->recvCrit, "recvthread") != 0;
    if (failed) {
        SocketSysClose(sock->handle);
        SocketPacketQueueDestroy(sock->queue);
        NetLibCritKill(&sock->recvCrit);
        NetLibMemFree(sock, 'fskt', state->groupId, state->groupData);
        return NULL;
    }
    /* Linked in last, so the receive thread cannot meet a socket whose queue or section is not
       ready. */
    SocketCritEnter(NETLIB_GLOBAL_CRIT);
    sock->next = state->sockets;
    state->sockets = sock;
    SocketCritLeave(NETLIB_GLOBAL_CRIT);
    return sock;
}

SocketRefT* SocketOpenDefault(int32_t reserved, int32_t type, int32_t protocol) {
    (void)reserved;
    SocketStateT* state = Socket_pState;
    /* Uses the layer's default family, which SocketCreate sets to IPv6 and 'afam' changes. */
    return state != NULL ? SocketOpen(-1, state->family, type, protocol) : NULL;
}

/* Unlinks the socket, waits until the receive thread no longer uses its handle, releases the queue
   and leaves the record for SocketIdle to free. With closeHandle 0 the system handle stays open
   and is the caller's to close. */
int32_t SocketCloseInternal(SocketRefT* sock, int32_t closeHandle) {
    SocketStateT* state = Socket_pState;
    if (state == NULL || sock == NULL) {
        return SOCKERR_FAILED;
    }
    SocketCritEnter(NETLIB_GLOBAL_CRIT);
    /* Walks the links themselves, so the head needs no special case. A socket that is not in the
       list, such as one already closed, is refused without being touched. */
    SocketRefT** link = &state->sockets;
    while (*link != NULL && *link != sock) {
        link = &(*link)->next;
    }
    if (*link == NULL) {
        SocketCritLeave(NETLIB_GLOBAL_CRIT);
        return SOCKERR_FAILED;
    }
    *link = sock->next;
    SocketCritLeave(NETLIB_GLOBAL_CRIT);

    NetLibIdleSync();
    /* wake the receive thread first so that it lets go of the wait (and lets us in before it waits again) */
    __atomic_add_fetch(&state->eventWaiters, 1, __ATOMIC_ACQ_REL);
    SocketWake(state);
    /* Entering and leaving at once is a pure wait: once it succeeds, the thread has left the wait
       that may have included this handle. */
    SocketCritEnter(state->eventCrit);
    SocketCritLeave(state->eventCrit);
    __atomic_sub_fetch(&state->eventWaiters, 1, __ATOMIC_ACQ_REL);

    SocketCritEnter(sock->recvCrit);
    SocketPacketQueueDestroy(sock->queue);
    /* SocketRecvfrom tests for this null under the same section, which covers a close that comes
       between its first checks and its entry. */
    sock->queue = NULL;
    sock->recvPending = 0;
    sock->recvSlot = NULL;
    if (closeHandle && sock->handle >= 0) {
        SocketSysShutdown(sock->handle, 2);
        SocketSysClose(sock->handle);
    }
    sock->handle = SOCKSYS_INVALID;
    sock->state = 0;
    sock->isClosed = 1;
    SocketRecvCritLeave(sock);

    /* The memory stays valid until SocketIdle runs, so a caller that still holds the pointer finds
       isClosed set and not a freed record. The global section is entered after recvCrit is left,
       in keeping with the lock order. */
    SocketCritEnter(NETLIB_GLOBAL_CRIT);
    sock->nextClosed = state->closed;
    state->closed = sock;
    SocketCritLeave(NETLIB_GLOBAL_CRIT);
    return 0;
}

int32_t SocketClose(SocketRefT* sock) {
    return SocketCloseInternal(sock, 1);
}

int32_t SocketShutdown(SocketRefT* sock, int32_t how) {
    if (sock == NULL || sock->handle < 0) {
        return 0;
    }
    /* Translates the SDK's directions to the system's numbers, where 0 ends receiving, 1 sending
       and 2 both; other values pass unchanged. */
    int32_t system =
        how == SOCKET_SHUTDOWN_SEND ? 1 : (how == SOCKET_SHUTDOWN_RECV ? 0 : (how == 3 ? 2 : how));
    /* Records the direction as a bit of the system number: 0 sets bit value 1, 1 sets 2 and 2 sets
       4. */
    sock->shutdownFlags = (uint8_t)(sock->shutdownFlags | (1u << (system & 3)));
    SocketSysShutdown(sock->handle, system);
    return 0;
}

static int32_t SocketIsVirtualPort(SocketStateT* state, uint16_t portNetwork)
    NETLIB_REQUIRES(NetLib_GlobalCrit) {
    for (int32_t i = 0; i < SOCKET_VIRTUAL_PORTS; ++i) {
        /* Unused entries hold 0, so port 0 must not match one. Both sides are in network order, as
           'vadd' stores them. */
        if (portNetwork != 0 && state->virtualPorts[i] == portNetwork) {
            return 1;
        }
    }
    return 0;
}

/* Binds to a system port, or turns a datagram socket virtual if the port was registered with
   'vadd'. The outcome is also kept in lastError once the arguments have passed. */
int32_t SocketBind(SocketRefT* sock, const SockaddrT* address, int32_t length) {
    SocketStateT* state = Socket_pState;
    if (state == NULL || sock == NULL || sock->isClosed || address == NULL) {
        return SOCKERR_INVALID;
    }
    SockaddrStorageT local;
    /* Works on a copy, at most as long as the larger address form, so that the address can be
       changed without touching the caller's. */
    NetLibMemClear(&local, (int32_t)sizeof(local));
    NetLibMemCopy(&local, address, length < (int32_t)sizeof(local) ? length : (int32_t)sizeof(local));
    /* An IPv4 bind to any interface is narrowed to the address set with 'ladr', if there is one. */
    if (local.any.family == SOCKET_AF_INET && SockaddrInGetAddr(&local.any) == 0 &&
        state->localAddress != 0) {
        SockaddrInSetAddr(&local.any, state->localAddress);
    }
    SocketCritEnter(NETLIB_GLOBAL_CRIT);
    /* The port lies at the same offset in the IPv4 and IPv6 forms, so reading it through the IPv4
       view serves both. */
    int32_t virtualPort = SocketIsVirtualPort(state, local.in.port);
    SocketCritLeave(NETLIB_GLOBAL_CRIT);
    if (sock->type == SOCKET_TYPE_DGRAM && virtualPort) {
        int32_t result = 0;
        SocketCritEnter(sock->recvCrit);
        if (sock->isVirtual) {
            /* A socket that is already virtual cannot be bound to a virtual port again. */
            result = SOCKERR_INVALID;
        } else {
            /* A virtual socket has no traffic with the system; its packets come in through 'push'
               and go out through send callbacks. */
            if (sock->handle >= 0) {
                SocketSysShutdown(sock->handle, 2);
                SocketSysClose(sock->handle);
            }
            sock->handle = SOCKSYS_INVALID;
            sock->recvPending = 0;
            sock->recvSlot = NULL;
            sock->queue = SocketPacketQueueResize(sock->queue, 4, state->groupId, state->groupData);
            sock->virtualPort = local.in.port;
            sock->isVirtual = 1;
        }
        SocketRecvCritLeave(sock);
        sock->lastError = result;
        return result;
    }
    const SockaddrT* target = &local.any;
    SockaddrStorageT translated;
    if (sock->family == SOCKET_AF_INET6 && local.any.family == SOCKET_AF_INET) {
        translated.any.family = SOCKET_AF_INET6;
        /* The translation takes the length by pointer, so the call below passes the length that
           belongs to the chosen form. */
        target = SocketAddrMapTranslate(state->addrMap, &translated.any, &local.any, &length);
    }
    int32_t result =
        sock->handle >= 0 ? SocketErrorMap(SocketSysBind(sock->handle, target, length)) : SOCKERR_INVALID;
    /* Wakes the thread so that it looks at the socket without waiting for some other event. */
    if (result == 0 && sock->asyncRecv) {
        SocketWake(state);
    }
    sock->lastError = result;
    return result;
}

int32_t SocketConnect(SocketRefT* sock, const SockaddrT* address, int32_t length) {
    SocketStateT* state = Socket_pState;
    if (state == NULL || sock == NULL || sock->isClosed || address == NULL || sock->handle < 0) {
        return SOCKERR_INVALID;
    }
    NetLibMemCopy(&sock->remote, address, (int32_t)sizeof(sock->remote));
    SockaddrStorageT any;
    NetLibMemClear(&any, (int32_t)sizeof(any));
    /* Binds to an empty address of the socket's own family first, leaving the choice of interface
       and port to the system. */
    any.any.family = (uint16_t)sock->family;
    int32_t result = SocketErrorMap(SocketSysBind(
        sock->handle, &any.any, sock->family == SOCKET_AF_INET6 ? SOCKET_ADDR_IN6_LEN : SOCKET_ADDR_IN_LEN));
    /* SOCKERR_INVALID alone does not stop the connect; other bind errors end the call here. */
    if (result < 0 && result != SOCKERR_INVALID) {
        sock->lastError = result;
        return result;
    }
    const SockaddrT* target = address;
    SockaddrStorageT translated;
    if (sock->family == SOCKET_AF_INET6 && address->family == SOCKET_AF_INET) {
        translated.any.family = SOCKET_AF_INET6;
        target = SocketAddrMapTranslate(state->addrMap, &translated.any, address, &length);
    }
    /* The handle is non-blocking and would-block maps to 0, so 0 may mean that the connection is
       still being made. 'stat' tells when it is up. */
    result = SocketErrorMap(SocketSysConnect(sock->handle, target, length));
    if (result >= 0 && sock->asyncRecv) {
        SocketWake(state);
    }
    sock->lastError = result;
    return result;
}

/* Offers the data to the send callbacks, then applies the send rate, translates the address and
   sends. Without an address it goes to the connected peer. The result is the count sent, 0 when
   nothing can be sent now, or a negative error. */
int32_t SocketSendto(SocketRefT* sock, const char* data, int32_t length, int32_t flags, const SockaddrT* to,
                     int32_t toLength) {
    (void)flags;
    SocketStateT* state = Socket_pState;
    if (state == NULL || sock == NULL || length < 0 || (data == NULL && length > 0)) {
        return SOCKERR_INVALID;
    }
    /* Comes before the handle is tested, so that a virtual socket, which has none, can still send
       through a callback. */
    if (sock->sendCallbacks) {
        int32_t kept = 0;
        for (int32_t i = 0; i < SOCKET_SEND_CALLBACKS; ++i) {
            /* Copied before the call, so a callback that removes its own entry does not change the
               values in use. */
            SocketSendCallbackEntryT entry = state->sendCallbacks[i];
            if (entry.function != NULL) {
                int32_t result =
                    entry.function(sock, sock->type, (const uint8_t*)data, length, to, entry.userData);
                /* The first nonzero result is the one kept. A positive one means that the callback
                   took the data, and the send ends there; a negative one does not prevent the
                   normal send below. */
                if (kept == 0) {
                    kept = result;
                }
                if (kept > 0) {
                    return kept;
                }
            }
        }
    }
    if (sock->isClosed || sock->handle < 0) {
        return SOCKERR_INVALID;
    }
    int32_t allowed = SocketRateThrottle(&sock->sendRate, sock->type, length);
    /* A spent rate allowance looks like would-block to the caller. An empty datagram has length 0
       and is let through. */
    if (allowed == 0 && length > 0) {
        return 0;
    }
    int32_t result;
    if (to != NULL) {
        const SockaddrT* target = to;
        SockaddrStorageT translated;
        if (sock->family == SOCKET_AF_INET6 && to->family == SOCKET_AF_INET) {
            translated.any.family = SOCKET_AF_INET6;
            target = SocketAddrMapTranslate(state->addrMap, &translated.any, to, &toLength);
        }
        result = SocketSysSendTo(sock->handle, data, allowed, target, toLength);
    } else {
        result = SocketSysSend(sock->handle, data, allowed);
    }
    /* The rate counter sees the unmapped result, where would-block is still distinct from 0 bytes
       sent. */
    SocketRateUpdate(&sock->sendRate, result);
    result = SocketErrorMap(result);
    sock->lastError = result;
    return result;
}

/* Direct receive from the system socket; -1 when a stream's peer closed. */
static int32_t SocketRecvDirect(SocketStateT* state, SocketRefT* sock, char* buffer, int32_t length,
                                SockaddrT* from, int32_t* fromLength) {
    if (sock->isVirtual || sock->handle < 0) {
        return 0;
    }
    int32_t result;
    if (sock->type == SOCKET_TYPE_STREAM) {
        result = SocketSysRecv(sock->handle, buffer, length);
        /* Only a read with room in the buffer can tell a closed stream, as asking for 0 bytes also
           yields 0. */
        if (result == 0 && length > 0) {
            return SOCKERR_CLOSED;
        }
    } else {
        SockaddrStorageT source;
        int32_t sourceLength = 0;
        NetLibMemClear(&source, (int32_t)sizeof(source));
        result = SocketSysRecvFrom(sock->handle, buffer, length, &source.any, &sourceLength);
        if (result >= 0) {
            /* The source is kept on the socket even when the caller does not ask for it. */
            SocketSourceToCaller(state, sock, &source, &sock->lastSource);
            if (from != NULL) {
                NetLibMemCopy(from, &sock->lastSource, SOCKET_ADDR_IN_LEN);
            }
            if (fromLength != NULL) {
                *fromLength = SOCKET_ADDR_IN_LEN;
            }
        } else if (result == SOCKSYS_MSGSIZE) {
            /* A datagram longer than the buffer counts as one that filled it, so the caller gets
               length and not an error. */
            result = length;
        }
    }
    return SocketErrorMap(result);
}

/* 1 when the queue delays or drops packets on purpose: those must go through it. */
static int32_t SocketQueueSimulates(const SocketPacketQueueT* queue) {
    return queue->latency != 0 || queue->deviation != 0 || queue->loss != 0;
}

/* A datagram read past the receive thread while it waits with nothing queued; order holds since no packet
   is ahead of it. Not with simulated latency or loss (those apply to queued packets), and not while the
   thread holds the socket (it is then taking the datagram itself). */
static int32_t SocketRecvAhead(SocketStateT* state, SocketRefT* sock, char* buffer, int32_t length,
                               SockaddrT* from, int32_t* fromLength) {
    /* Trying instead of entering keeps the caller from waiting behind the receive thread; a failed
       try reads as nothing available. */
    if (!SocketCritTry(sock->recvCrit)) {
        return 0;
    }
    int32_t result = 0;
    const SocketPacketQueueT* queue = sock->queue;
    /* The caller saw the hint without the section, so everything it stands for is tested again
       here. */
    if (queue != NULL && sock->recvPending && !sock->isVirtual && !SocketQueueSimulates(queue) &&
        !(queue->numPackets > 0 && queue->packets[queue->head].length >= 0)) {
        result = SocketRecvDirect(state, sock, buffer, length, from, fromLength);
    }
    SocketRecvCritLeave(sock);
    return result;
}

/* Picks one of three sources: the system socket while the receive thread is idle, the packet queue
   for async and virtual sockets, or a plain direct read for the rest. 0 means nothing available
   now, though an empty datagram also gives 0. */
int32_t SocketRecvfrom(SocketRefT* sock, char* buffer, int32_t length, int32_t flags, SockaddrT* from,
                       int32_t* fromLength) {
    (void)flags;
    SocketStateT* state = Socket_pState;
    if (state == NULL || sock == NULL || length < 0 || (buffer == NULL && length > 0)) {
        return SOCKERR_INVALID;
    }
    /* The rate limit may shorten the read: allowed, not length, is the buffer size used from here
       on. */
    int32_t allowed = SocketRateThrottle(&sock->recvRate, sock->type, length);
    if (allowed == 0 && length > 0) {
        return 0;
    }
    if (sock->isClosed) {
        return SOCKERR_INVALID;
    }
    int32_t result;
    if (sock->asyncRecv && SOCKET_LOAD(sock->idleHint)) {
        /* the receive thread is still waiting for data: a datagram already in the system socket is
           taken here, saving the round through that thread; otherwise would block */
        result = sock->type == SOCKET_TYPE_STREAM
                     ? 0
                     : SocketRecvAhead(state, sock, buffer, allowed, from, fromLength);
        SocketRateUpdate(&sock->recvRate, result);
        sock->lastError = result;
        return result;
    }
    /* Virtual sockets use the queue even with async receive off, since 'push' is what feeds them. */
    if (sock->asyncRecv || sock->isVirtual) {
        SocketCritEnter(sock->recvCrit);
        if (sock->queue == NULL) {
            SocketRecvCritLeave(sock);
            return SOCKERR_INVALID;
        }
        SocketPacketQueueT* queue = sock->queue;
        /* a full queue stopped the receive thread: wake it once there is room */
        int32_t wake = SocketPacketQueueStatus(queue, 'pful') == 1;
        /* A head slot with negative length is the receive thread's reservation and holds no data
           yet. */
        int32_t queued = queue->numPackets > 0 && queue->packets[queue->head].length >= 0;
        if (queued) {
            if (sock->type == SOCKET_TYPE_STREAM) {
                result = SocketPacketQueueRemStream(queue, (uint8_t*)buffer, allowed);
            } else {
                SockaddrT source;
                result = SocketPacketQueueRem(queue, (uint8_t*)buffer, allowed, &source);
                /* With simulated loss, 0 can mean that the packet was dropped, so no source is
                   reported for it. Without loss, 0 is an empty datagram whose sender still
                   matters. */
                if (result > 0 || queue->loss == 0) {
                    NetLibMemCopy(&sock->lastSource, &source, (int32_t)sizeof(source));
                    if (from != NULL) {
                        NetLibMemCopy(from, &source, SOCKET_ADDR_IN_LEN);
                    }
                    if (fromLength != NULL) {
                        *fromLength = SOCKET_ADDR_IN_LEN;
                    }
                }
            }
        } else if (sock->isVirtual || sock->recvPending) {
            /* Nothing has arrived: a virtual socket has no system socket to read, and a pending
               receive will be filled by the thread. */
            result = 0;
        } else if (SocketQueueSimulates(queue)) {
            /* the receive thread has not posted yet: let it, so the simulation applies to this packet too */
            result = 0;
            wake = 1;
        } else {
            /* No receive is posted and nothing is queued, so a direct read cannot overtake an
               earlier packet. */
            result = SocketRecvDirect(state, sock, buffer, allowed, from, fromLength);
        }
        SocketRecvCritLeave(sock);
        /* Wakes after leaving the section, so that the thread does not wake up just to block on
           it. */
        if (wake) {
            SocketWake(state);
        }
    } else {
        result = SocketRecvDirect(state, sock, buffer, allowed, from, fromLength);
    }
    SocketRateUpdate(&sock->recvRate, result);
    sock->lastError = result;
    return result;
}

int32_t SocketCallback(SocketRefT* sock, int32_t flags, int32_t interval, void* userData,
                       SocketCallbackT* callback) {
    if (sock == NULL) {
        return SOCKERR_INVALID;
    }
    /* SocketCallCallback runs under the same section, so it sees function, data and flags as one
       set. */
    SocketCritEnter(NETLIB_GLOBAL_CRIT);
    sock->callback = callback;
    sock->callbackData = userData;
    sock->callbackFlags = flags;
    sock->callbackInterval = interval;
    /* Starts the interval now; the first periodic call comes after a full interval and not at
       once. */
    sock->callbackTick = NetLibTick();
    SocketCritLeave(NETLIB_GLOBAL_CRIT);
    return 0;
}

/* 32-bit form of an address the system reported for the socket (no new mappings). */
static void SocketAddressForCaller(SocketStateT* state, SocketRefT* sock, SockaddrStorageT* address,
                                   void* buffer, int32_t size) {
    SockaddrStorageT out;
    NetLibMemClear(&out, (int32_t)sizeof(out));
    if (address->any.family == SOCKET_AF_INET6) {
        SockaddrIn6T* in6 = &address->in6;
        int32_t unspecified = 1;
        /* Stops at the first nonzero byte. An all-zero address, as on a socket bound to any
           interface, becomes the IPv4 any-address with just the port carried over. */
        for (int32_t i = 0; i < 16 && unspecified; ++i) {
            unspecified = in6->addr[i] == 0;
        }
        out.any.family = SOCKET_AF_INET;
        /* Both forms keep the port in network order, so it is copied without a swap. */
        out.in.port = in6->port;
        if (!unspecified) {
            int32_t length = SOCKET_ADDR_IN_LEN;
            const SockaddrT* translated =
                SocketAddrMapTranslate(state->addrMap, &out.any, &address->any, &length);
            /* A returned pointer other than the target means that no translation was written; the
               caller then gets address 0 with the right port. */
            if (translated != &out.any) {
                /* an IPv6 peer without a mapping yet */
                SockaddrInSetAddr(&out.any, 0);
            }
        }
    } else {
        NetLibMemCopy(&out, address, SOCKET_ADDR_IN_LEN);
    }
    (void)sock;
    /* At most 16 bytes are handed out, and a smaller buffer receives just the leading part. */
    NetLibMemCopy(buffer, &out, size < SOCKET_ADDR_IN_LEN ? size : SOCKET_ADDR_IN_LEN);
}

static int32_t SocketControlGlobal(int32_t selector, int32_t value, void* pointer, void* pointer2);
static int32_t SocketInfoGlobal(int32_t selector, int32_t value, void* buffer, int32_t size);

/* Changes one setting, chosen by a four-character selector; a null socket addresses the whole
   layer. What value and the two pointers mean depends on the selector. */
int32_t SocketControl(SocketRefT* sock, int32_t selector, int32_t value, void* pointer, void* pointer2) {
    SocketStateT* state = Socket_pState;
    if (state == NULL) {
        return SOCKERR_FAILED;
    }
    if (sock == NULL) {
        return SocketControlGlobal(selector, value, pointer, pointer2);
    }
    /* These selectors work without the queue and the handle, which are gone after a close. Even
       'arcv' finds no pending receive to cancel then. */
    if (sock->isClosed && selector != 'arcv' && selector != 'maxr' && selector != 'maxs' &&
        selector != 'scbk' && selector != 'spam') {
        return SOCKERR_INVALID;
    }
    int32_t result;
    switch (selector) {
    case 'arcv':
        SocketCritEnter(sock->recvCrit);
        sock->asyncRecv = value != 0;
        if (!sock->asyncRecv) {
            /* the receive thread no longer serves the socket: its reservation must not outlive that */
            SocketRecvCancel(state, sock);
        }
        SocketRecvCritLeave(sock);
        /* Lets the thread collect its handles again with the new setting. */
        SocketWake(state);
        return 0;
    case 'maxr':
        sock->recvRate.maxRate = (uint32_t)value;
        return 0;
    case 'maxs':
        sock->sendRate.maxRate = (uint32_t)value;
        return 0;
    case 'scbk':
        sock->sendCallbacks = value != 0;
        return 0;
    case 'spam':
        sock->debugLevel = value;
        return 0;
    case 'keep':
        if (sock->type != SOCKET_TYPE_STREAM || sock->handle < 0) {
            return SOCKERR_FAILED;
        }
        /* Here the two pointer arguments carry plain integers, not addresses. */
        result = SocketErrorMap(
            SocketSysKeepAlive(sock->handle, value, (int32_t)(intptr_t)pointer, (int32_t)(intptr_t)pointer2));
        sock->lastError = result;
        return result;
    case 'nbio':
    case 'ndly':
        if (sock->type != SOCKET_TYPE_STREAM || sock->handle < 0) {
            return SOCKERR_FAILED;
        }
        result = SocketErrorMap(SocketSysSetOption(
            sock->handle, selector == 'nbio' ? SOCKSYS_OPT_NONBLOCK : SOCKSYS_OPT_NODELAY, value));
        sock->lastError = result;
        return result;
    case 'pdev':
    case 'plat':
    case 'plos':
        /* The section is needed because a resize on the receive side may replace the queue. */
        SocketCritEnter(sock->recvCrit);
        result = SocketPacketQueueControl(sock->queue, selector, value);
        SocketRecvCritLeave(sock);
        return result;
    case 'pque':
        SocketCritEnter(sock->recvCrit);
        /* A pending receive points into the present queue, so the new size is noted and applied
           when that receive completes or is cancelled. A second request before then replaces the
           first. */
        if (sock->recvPending) {
            sock->deferredQueueSize = value;
        } else {
            sock->queue = SocketPacketQueueResize(sock->queue, value, state->groupId, state->groupData);
        }
        SocketRecvCritLeave(sock);
        return 0;
    case 'push':
        if (value < 0 || value > SOCKET_PACKET_MAX || (pointer == NULL && value > 0)) {
            return SOCKERR_FAILED;
        }
        SocketCritEnter(sock->recvCrit);
        /* the pushed packet must not take the slot a pending receive writes into: that receive is posted
           again behind it */
        int32_t reposted = sock->recvPending;
        SocketRecvCancel(state, sock);
        result =
            SocketPacketQueueAdd(sock->queue, (const uint8_t*)pointer, value, (const SockaddrT*)pointer2);
        SocketRecvCritLeave(sock);
        if (reposted) {
            SocketWake(state);
        }
        if (result == 0) {
            /* Entered only after recvCrit has been left: the receive thread takes global first,
               and the opposite nesting here could deadlock with it. */
            SocketCritEnter(NETLIB_GLOBAL_CRIT);
            if (sock->callbackFlags & SOCKET_CALLBACK_RECV) {
                SocketCallCallback(sock, SOCKET_CALLBACK_RECV);
            }
            SocketCritLeave(NETLIB_GLOBAL_CRIT);
        }
        return result;
    case 'radr':
    case 'rbuf':
    case 'sbuf':
    case 'soli': {
        if (sock->handle < 0) {
            return SOCKERR_INVALID;
        }
        int32_t option = selector == 'radr'   ? SOCKSYS_OPT_REUSEADDR
                         : selector == 'rbuf' ? SOCKSYS_OPT_RCVBUF
                         : selector == 'sbuf' ? SOCKSYS_OPT_SNDBUF
                                              : SOCKSYS_OPT_LINGER;
        result = SocketErrorMap(SocketSysSetOption(sock->handle, option, value));
        sock->lastError = result;
        return result;
    }
    default:
        return SOCKERR_FAILED;
    }
}

/* Gives 1 for connected, 0 while connecting and a negative value once failed or closed. Sockets
   that are not streams count as connected. */
static int32_t SocketConnState(SocketRefT* sock) {
    if (sock->type != SOCKET_TYPE_STREAM) {
        return 1;
    }
    if (sock->handle < 0) {
        /* Without a handle there is nothing to probe, so the last known state stands. */
        return sock->state;
    }
    int32_t readable = 0, writable = 0, failed = 0;
    if (SocketSysProbe(sock->handle, &readable, &writable, &failed) != 0 || failed) {
        int32_t error = SocketSysPendingError(sock->handle);
        sock->state = -1;
        sock->lastError = error != 0 ? SocketErrorMap(error) : SOCKERR_OTHER;
        return SOCKERR_CLOSED;
    }
    /* A connecting socket becomes writable when the connection is made. The next test is separate,
       so a close can be noticed in the same call. */
    if (writable && sock->state == 0) {
        sock->state = 1;
    }
    if (sock->state == 1) {
        int32_t queued = 0;
        /* Tested again inside the section, because a close in between sets the queue to null. */
        if (sock->queue != NULL) {
            SocketCritEnter(sock->recvCrit);
            queued = sock->queue != NULL && sock->queue->numPackets > 0;
            SocketRecvCritLeave(sock);
        }
        /* readable with nothing to read: the peer closed (unless data is still queued for the caller) */
        if (!queued && (sock->peerClosed || (readable && SocketSysPendingBytes(sock->handle) <= 0))) {
            /* Data still in the queue puts this off, so a caller that polls the state can read
               everything before it sees the close. */
            sock->state = -1;
            sock->lastError = SOCKERR_CLOSED;
        }
    }
    return sock->state;
}

/* Reads one property, chosen by selector, as the return value or into buffer. A null socket asks
   about the whole layer. */
int32_t SocketInfo(SocketRefT* sock, int32_t selector, int32_t value, void* buffer, int32_t size) {
    SocketStateT* state = Socket_pState;
    if (state == NULL) {
        return SOCKERR_FAILED;
    }
    /* Clears the buffer so that a failed query leaves no old data in it. 'ladr' is left out
       because it writes just the address bytes and keeps the caller's family and port. */
    if (buffer != NULL && size > 0 && selector != 'ladr') {
        NetLibMemClear(buffer, size);
    }
    if (sock == NULL) {
        return SocketInfoGlobal(selector, value, buffer, size);
    }
    if (sock->isClosed && selector != 'bind' && selector != 'maxr' && selector != 'maxs' &&
        selector != 'prot' && selector != 'virt') {
        return SOCKERR_INVALID;
    }
    switch (selector) {
    case 'bind': {
        /* The system knows nothing of a virtual port, so the answer is built from the stored one,
           already in network order. */
        if (sock->isVirtual) {
            if (buffer != NULL && size >= SOCKET_ADDR_IN_LEN) {
                SockaddrInit((SockaddrT*)buffer, SOCKET_AF_INET);
                ((SockaddrInT*)buffer)->port = sock->virtualPort;
            }
            return 0;
        }
        if (sock->handle < 0) {
            return SOCKERR_INVALID;
        }
        SockaddrStorageT local;
        int32_t length = 0;
        NetLibMemClear(&local, (int32_t)sizeof(local));
        int32_t result = SocketErrorMap(SocketSysGetSockName(sock->handle, &local.any, &length));
        if (result == 0 && buffer != NULL) {
            SocketAddressForCaller(state, sock, &local, buffer, size);
        }
        return result;
    }
    case 'maxr':
        return (int32_t)sock->recvRate.maxRate;
    case 'maxs':
        return (int32_t)sock->sendRate.maxRate;
    case 'prot':
        return sock->protocol;
    case 'virt':
        return sock->isVirtual;
    case 'conn':
    case 'peer': {
        if (sock->handle < 0) {
            return SOCKERR_INVALID;
        }
        SockaddrStorageT peer;
        int32_t length = 0;
        NetLibMemClear(&peer, (int32_t)sizeof(peer));
        int32_t result = SocketErrorMap(SocketSysGetPeerName(sock->handle, &peer.any, &length));
        if (result == 0 && buffer != NULL) {
            SocketAddressForCaller(state, sock, &peer, buffer, size);
        }
        return result;
    }
    case 'pdrp':
    case 'pmax':
    case 'psiz': {
        /* Entered so that a resize cannot replace the queue while it is being read. */
        SocketCritEnter(sock->recvCrit);
        int32_t result = SocketPacketQueueStatus(sock->queue, selector);
        SocketRecvCritLeave(sock);
        return result;
    }
    case 'ratr':
        return (int32_t)sock->recvRate.rate;
    case 'rats':
        return (int32_t)sock->sendRate.rate;
    case 'serr':
        /* Holds the mapped result of the last operation, so after a successful send or receive it
           is a byte count. */
        return sock->lastError;
    case 'sock':
        if (buffer == NULL || size < 8) {
            return SOCKERR_CLOSED;
        }
        NetLibMemCopy(buffer, &sock->handle, 8);
        return 0;
    case 'stat':
        return SocketConnState(sock);
    default:
        return SOCKERR_FAILED;
    }
}

static int32_t SocketControlGlobal(int32_t selector, int32_t value, void* pointer, void* pointer2) {
    SocketStateT* state = Socket_pState;
    switch (selector) {
    case '+ip6':
        return pointer != NULL ? SocketAddrMapAddress(state->addrMap, (const SockaddrT*)pointer, value) : -1;
    case '-ip6':
        return SocketAddrMapRelease(state->addrMap, (const SockaddrT*)pointer, value);
    case '~ip6':
        if (pointer == NULL || pointer2 == NULL) {
            return SOCKERR_FAILED;
        }
        return SocketAddrMapRemap(state->addrMap, (const SockaddrT*)pointer, (const SockaddrT*)pointer2,
                                  value);
    case 'afam':
        if (value != SOCKET_AF_INET && value != SOCKET_AF_INET6) {
            return SOCKERR_FAILED;
        }
        /* Affects sockets opened later through SocketOpenDefault; existing ones keep their family. */
        state->family = value;
        return 0;
    case 'conn':
    case 'disc':
        /* Accepted without doing anything, so callers need not treat them as errors. */
        return 0;
    case 'ladr':
        /* A host-order IPv4 address; 0 means none set. Binding to any interface and
           SocketLocalAddressFor use it. */
        state->localAddress = (uint32_t)value;
        return 0;
    case 'maxp':
        state->maxPacket = value;
        return 0;
    /* Waits up to value for data on at most 64 sockets, taken from a null-terminated list or, with
       a null pointer, from all open ones, then runs their receive callbacks. */
    case 'poll': {
        SocketRefT* polled[64];
        int64_t handles[64];
        int32_t ready[64];
        int32_t count = 0;
        SocketCritEnter(NETLIB_GLOBAL_CRIT);
        if (pointer != NULL) {
            for (SocketRefT** list = (SocketRefT**)pointer; *list != NULL && count < 64; ++list) {
                if ((*list)->handle >= 0 && !(*list)->isClosed) {
                    polled[count] = *list;
                    handles[count++] = (*list)->handle;
                }
            }
        } else {
            for (SocketRefT* sock = state->sockets; sock != NULL && count < 64; sock = sock->next) {
                if (sock->handle >= 0) {
                    polled[count] = sock;
                    handles[count++] = sock->handle;
                }
            }
        }
        /* Left during the wait, so that other threads can go on using the layer. Handles were
           copied out for that reason. */
        SocketCritLeave(NETLIB_GLOBAL_CRIT);
        int32_t result = SocketSysWaitReadable(handles, count, value, ready);
        if (result <= 0) {
            return SocketErrorMap(result);
        }
        SocketCritEnter(NETLIB_GLOBAL_CRIT);
        for (int32_t i = 0; i < count; ++i) {
            if (!ready[i]) {
                continue;
            }
            /* only sockets still open get their callback */
            for (SocketRefT* sock = state->sockets; sock != NULL; sock = sock->next) {
                /* The remembered pointer is just compared, not followed, since the socket may have
                   been closed and freed during the wait. */
                if (sock == polled[i] && (sock->callbackFlags & SOCKET_CALLBACK_RECV)) {
                    SocketCallCallback(sock, SOCKET_CALLBACK_RECV);
                    break;
                }
            }
        }
        SocketCritLeave(NETLIB_GLOBAL_CRIT);
        return result;
    }
    case 'sdcb': {
        SocketSendCallbackT* function = (SocketSendCallbackT*)pointer;
        for (int32_t i = 0; i < SOCKET_SEND_CALLBACKS; ++i) {
            SocketSendCallbackEntryT* entry = &state->sendCallbacks[i];
            /* A nonzero value registers in the first free entry, and 0 removes the entry in which
               both function and user data match. When nothing fits, the loop runs out and the call
               fails. */
            if (value != 0 && entry->function == NULL) {
                entry->function = function;
                entry->userData = pointer2;
                return 0;
            }
            if (value == 0 && entry->function == function && entry->userData == pointer2) {
                entry->function = NULL;
                entry->userData = NULL;
                return 0;
            }
        }
        return SOCKERR_FAILED;
    }
    case 'spam':
        state->debugLevel = value;
        return 0;
    case 'vadd':
    case 'vdel': {
        uint16_t port = SocketHtons((uint16_t)value);
        SocketCritEnter(NETLIB_GLOBAL_CRIT);
        int32_t result = -1;
        for (int32_t i = 0; i < SOCKET_VIRTUAL_PORTS; ++i) {
            /* An entry of 0 is free. 'vdel' clears the first match only, so a port added twice
               must be removed twice. */
            if (selector == 'vadd' && state->virtualPorts[i] == 0) {
                state->virtualPorts[i] = port;
                result = 0;
                break;
            }
            if (selector == 'vdel' && state->virtualPorts[i] == port && port != 0) {
                state->virtualPorts[i] = 0;
                result = 0;
                break;
            }
        }
        SocketCritLeave(NETLIB_GLOBAL_CRIT);
        return result;
    }
    default:
        return SOCKERR_FAILED;
    }
}

static int32_t SocketInfoGlobal(int32_t selector, int32_t value, void* buffer, int32_t size) {
    SocketStateT* state = Socket_pState;
    switch (selector) {
    case '?ip6': {
        if (buffer == NULL || size < SOCKET_ADDR_IN6_LEN) {
            return SOCKERR_FAILED;
        }
        /* The IPv4 address comes in as value, in host order; the matching IPv6 form goes to
           buffer. 1 means that a mapping exists, 0 that it does not. */
        SockaddrT input;
        SockaddrInit(&input, SOCKET_AF_INET);
        SockaddrInSetAddr(&input, (uint32_t)value);
        ((SockaddrT*)buffer)->family = SOCKET_AF_INET6;
        return SocketAddrMapGet(state->addrMap, (SockaddrT*)buffer, &input) != NULL ? 1 : 0;
    }
    case 'addr':
        return (int32_t)SocketLocalAddress();
    case 'bind':
    case 'bndu': {
        uint16_t port = SocketHtons((uint16_t)value);
        SocketRefT* found = NULL;
        SocketCritEnter(NETLIB_GLOBAL_CRIT);
        for (SocketRefT* sock = state->sockets; sock != NULL && found == NULL; sock = sock->next) {
            /* 'bndu' looks at datagram sockets alone, while 'bind' accepts any type. */
            if (selector == 'bndu' && sock->type != SOCKET_TYPE_DGRAM) {
                continue;
            }
            if (sock->isVirtual) {
                /* A virtual socket has no system name to ask for, so its stored port is compared. */
                if (sock->virtualPort == port) {
                    found = sock;
                }
                continue;
            }
            SockaddrStorageT local;
            int32_t length = 0;
            NetLibMemClear(&local, (int32_t)sizeof(local));
            if (sock->handle >= 0 && SocketSysGetSockName(sock->handle, &local.any, &length) == 0 &&
                local.in.port == port) {
                found = sock;
            }
        }
        SocketCritLeave(NETLIB_GLOBAL_CRIT);
        if (found == NULL) {
            return SOCKERR_FAILED;
        }
        /* Hands out the pointer to the socket, not a copy of its record. A smaller buffer is left
           without it, though the result still says that one was found. */
        if (buffer != NULL && size >= (int32_t)sizeof(found)) {
            NetLibMemCopy(buffer, &found, (int32_t)sizeof(found));
        }
        return 0;
    }
    case 'ladr':
        if (buffer == NULL || size < SOCKET_ADDR_IN_LEN) {
            return SOCKERR_FAILED;
        }
        SockaddrInSetAddr((SockaddrT*)buffer, state->localAddress);
        return 0;
    case 'maxp':
        return state->maxPacket;
    case 'sdcf':
    case 'sdcu':
        if (value < 0 || value >= SOCKET_SEND_CALLBACKS || buffer == NULL || size < 8) {
            return SOCKERR_FAILED;
        }
        /* 'sdcf' reads the function and 'sdcu' the user data of the entry at index value; both are
           null for a free entry. */
        if (selector == 'sdcf') {
            NetLibMemCopy(buffer, &state->sendCallbacks[value].function, (int32_t)sizeof(void*));
        } else {
            NetLibMemCopy(buffer, &state->sendCallbacks[value].userData, (int32_t)sizeof(void*));
        }
        return 0;
    case 'spam':
        return state->debugLevel;
    default:
        return SOCKERR_FAILED;
    }
}

/* Finds this machine's IPv4 address toward a destination: the configured one first, then the one
   the system routes from, then the first IPv4 address of the host name. The result is in host
   order, 0 if none is found; bad arguments give 0xffffffff or, for another family, 0xfffffffd. */
uint32_t SocketLocalAddressFor(const SockaddrT* destination, int32_t length) {
    if (destination == NULL || length != SOCKET_ADDR_IN_LEN) {
        return (uint32_t)-1;
    }
    if (destination->family != SOCKET_AF_INET) {
        return (uint32_t)-3;
    }
    SocketStateT* state = Socket_pState;
    if (state != NULL && state->localAddress != 0) {
        return state->localAddress;
    }
    uint32_t address = 0;
    /* Connecting a datagram socket sends nothing; it just makes the system choose a route and with
       it a local address. */
    int64_t handle = SocketSysOpen(SOCKET_AF_INET, SOCKET_TYPE_DGRAM, 0);
    if (handle >= 0) {
        /* the interface the system routes toward the destination */
        if (SocketSysConnect(handle, destination, length) == 0) {
            SockaddrStorageT local;
            int32_t localLength = 0;
            NetLibMemClear(&local, (int32_t)sizeof(local));
            if (SocketSysGetSockName(handle, &local.any, &localLength) == 0 &&
                local.any.family == SOCKET_AF_INET) {
                address = SockaddrInGetAddr(&local.any);
            }
            /* The loopback address as the local end means that the destination is on this machine,
               so the destination's own address is the more useful answer. */
            if (address == 0x7f000001u) {
                address = SockaddrInGetAddr(destination);
            }
        }
        SocketSysClose(handle);
    }
    /* Reached when no route gave an address, for example because the connect failed. */
    if (address == 0) {
        char name[256];
        SockaddrStorageT results[8];
        if (SocketSysHostName(name, (int32_t)sizeof(name)) == 0) {
            int32_t count = SocketSysResolve(name, results, 8);
            for (int32_t i = 0; i < count && address == 0; ++i) {
                if (results[i].any.family == SOCKET_AF_INET) {
                    address = SockaddrInGetAddr(&results[i].any);
                }
            }
        }
    }
    return address;
}

/* The fixed destination merely selects a route and need not exist, as no packet is sent to it. */
uint32_t SocketLocalAddress(void) {
    SockaddrT destination;
    SockaddrInit(&destination, SOCKET_AF_INET);
    SockaddrInSetAddr(&destination, 0xc0a80101u);
    SockaddrInSetPort(&destination, 79);
    return SocketLocalAddressFor(&destination, SOCKET_ADDR_IN_LEN);
}
