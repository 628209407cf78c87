/* Socket layer of the networking SDK: non-blocking sockets, a receive thread, rate limits,
   address translation for dual-stack sockets and asynchronous name lookup. */
#ifndef NETSDK_SOCKET_SOCKET_H
#define NETSDK_SOCKET_SOCKET_H

#include <stdint.h>

#include "netsdk/socket/sockaddr.h"
#include "netsdk/socket/socketerr.h"
#include "netsdk/socket/socketqueue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Socket types. */
#define SOCKET_TYPE_STREAM (1)
#define SOCKET_TYPE_DGRAM (2)
#define SOCKET_TYPE_RAW (3)

/* SocketShutdown directions. */
#define SOCKET_SHUTDOWN_SEND (2)
#define SOCKET_SHUTDOWN_RECV (1)
#define SOCKET_SHUTDOWN_BOTH (3)

/* Callback flag: call on received data. */
#define SOCKET_CALLBACK_RECV (2)

typedef struct SocketRefT SocketRefT;

/* Socket callback: (socket, flags, user data); flags 0 from the idle timer. */
typedef int32_t(SocketCallbackT)(SocketRefT* socket, int32_t flags, void* userData);
/* Send callback: a positive result means the data counts as sent. */
typedef int32_t(SocketSendCallbackT)(SocketRefT* socket, int32_t type, const uint8_t* data, int32_t length,
                                     const SockaddrT* destination, void* userData);

/* ---- layer ---- */

/* 0, or one of the SOCKERR_CREATE_* failures. */
int32_t SocketCreate(int32_t priority, int32_t reserved, int32_t affinity);
/* SOCKERR_FAILED when not started, else 0. */
int32_t SocketDestroy(uint32_t keepNetwork);

/* ---- sockets ---- */

SocketRefT* SocketOpenDefault(int32_t reserved, int32_t type, int32_t protocol);
/* handle: an existing system socket or -1. Null on any failure. */
SocketRefT* SocketOpen(int64_t handle, int32_t family, int32_t type, int32_t protocol);
int32_t SocketClose(SocketRefT* socket);
int32_t SocketCloseInternal(SocketRefT* socket, int32_t closeHandle);
int32_t SocketShutdown(SocketRefT* socket, int32_t how);
int32_t SocketBind(SocketRefT* socket, const SockaddrT* address, int32_t length);
int32_t SocketConnect(SocketRefT* socket, const SockaddrT* address, int32_t length);
int32_t SocketSendto(SocketRefT* socket, const char* data, int32_t length, int32_t flags, const SockaddrT* to,
                     int32_t toLength);
int32_t SocketRecvfrom(SocketRefT* socket, char* buffer, int32_t length, int32_t flags, SockaddrT* from,
                       int32_t* fromLength);
/* Null socket: layer selectors. */
int32_t SocketControl(SocketRefT* socket, int32_t selector, int32_t value, void* pointer, void* pointer2);
int32_t SocketInfo(SocketRefT* socket, int32_t selector, int32_t value, void* buffer, int32_t size);
/* Installs the socket's callback; flags SOCKET_CALLBACK_RECV, interval in milliseconds (0 = none). */
int32_t SocketCallback(SocketRefT* socket, int32_t flags, int32_t interval, void* userData,
                       SocketCallbackT* callback);

/* Local interface address (host order) used toward 192.168.1.1. */
uint32_t SocketLocalAddress(void);
/* Local address toward an IPv4 destination; (uint32_t)-1 for a bad length, (uint32_t)-3 for non-IPv4. */
uint32_t SocketLocalAddressFor(const SockaddrT* destination, int32_t length);

/* ---- name lookup ---- */

typedef struct SocketLookupT SocketLookupT;
typedef int32_t(SocketLookupDoneT)(SocketLookupT* lookup);
typedef void(SocketLookupFreeT)(SocketLookupT* lookup);

struct SocketLookupT {
    int32_t status;   /* 0 pending, 1 resolved, -1 failed */
    uint32_t address; /* host order; valid once status is 1 */
    SocketLookupDoneT* Done;
    SocketLookupFreeT* Free;
    char name[256];
    int32_t threadDone;
    SocketLookupT* next;
    int32_t refCount;
    /* set when the layer stopped while a holder still had the record: the last SocketLookupFree frees it */
    int32_t orphaned;
};

/* A lookup record or null; the caller polls SocketLookupDone and calls SocketLookupFree once. */
SocketLookupT* SocketLookup(const char* name, int32_t timeout);
int32_t SocketLookupDone(SocketLookupT* lookup);
void SocketLookupFree(SocketLookupT* lookup);

/* ---- host-name cache ---- */

typedef struct HostnameCacheT HostnameCacheT;

HostnameCacheT* HostnameCacheCreate(uint32_t groupId, void* groupData);
void HostnameCacheDestroy(HostnameCacheT* cache);
/* Address of a live entry (stored less than 30 s ago) or 0. */
uint32_t HostnameCacheGet(HostnameCacheT* cache, const char* name);
void HostnameCacheAdd(HostnameCacheT* cache, const char* name, uint32_t address);

/* ---- IPv6 address map ---- */

typedef struct SocketAddrMapT SocketAddrMapT;

SocketAddrMapT* SocketAddrMapCreate(uint32_t groupId, void* groupData);
void SocketAddrMapDestroy(SocketAddrMapT* map);
/* 32-bit address of a socket address (a virtual one for an IPv6 peer); -1 for other families. */
int32_t SocketAddrMapAddress(SocketAddrMapT* map, const SockaddrT* address, int32_t length);
/* Output family 2: the virtual address; 23: the stored IPv6 socket address. Null when not mapped. */
SockaddrT* SocketAddrMapGet(SocketAddrMapT* map, SockaddrT* output, const SockaddrT* input);
/* Translates between the families of output and input; returns the address to use. */
const SockaddrT* SocketAddrMapTranslate(SocketAddrMapT* map, SockaddrT* output, const SockaddrT* input,
                                        int32_t* length);
int32_t SocketAddrMapRemap(SocketAddrMapT* map, const SockaddrT* oldAddress, const SockaddrT* newAddress,
                           int32_t length);
/* 0, SOCKERR_FAILED for non-IPv6 or short input, SOCKERR_NOT_MAPPED when not mapped. */
int32_t SocketAddrMapRelease(SocketAddrMapT* map, const SockaddrT* address, int32_t length);

#ifdef __cplusplus
}
#endif

#endif
