/* Operating-system sockets as the socket layer needs them. Addresses are the SDK's records
   (families 2 and 23); results are counts or SDK error codes, with SOCKSYS_WOULDBLOCK apart. */
#ifndef NETSDK_SOCKET_SOCKETSYS_H
#define NETSDK_SOCKET_SOCKETSYS_H

#include <stdint.h>

#include "netsdk/socket/sockaddr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SOCKSYS_INVALID (-1)
/* Would block or in progress; the layer reports it as 0. */
#define SOCKSYS_WOULDBLOCK (-100)
/* Datagram larger than the buffer (counts as a full buffer). */
#define SOCKSYS_MSGSIZE (-101)
/* A name that does not resolve, or a host name or byte count the system does not give. */
#define SOCKSYS_FAILED (-1)

/* Options of SocketSysSetOption. */
#define SOCKSYS_OPT_BROADCAST (1)
#define SOCKSYS_OPT_REUSEADDR (2)
#define SOCKSYS_OPT_RCVBUF (3)
#define SOCKSYS_OPT_SNDBUF (4)
#define SOCKSYS_OPT_NODELAY (5)
#define SOCKSYS_OPT_V6ONLY (6)
#define SOCKSYS_OPT_HDRINCL (7)
#define SOCKSYS_OPT_LINGER (8) /* value: seconds */
#define SOCKSYS_OPT_NONBLOCK (9)

int32_t SocketSysStartup(void);
void SocketSysCleanup(void);

/* Handle or SOCKSYS_INVALID. */
int64_t SocketSysOpen(int32_t family, int32_t type, int32_t protocol);
void SocketSysClose(int64_t handle);
/* how: 0 receiving, 1 sending, 2 both. */
int32_t SocketSysShutdown(int64_t handle, int32_t how);
int32_t SocketSysSetOption(int64_t handle, int32_t option, int32_t value);
/* TCP keep-alive with idle time and interval in milliseconds. */
int32_t SocketSysKeepAlive(int64_t handle, int32_t on, int32_t timeMs, int32_t intervalMs);

int32_t SocketSysBind(int64_t handle, const SockaddrT* address, int32_t length);
int32_t SocketSysConnect(int64_t handle, const SockaddrT* address, int32_t length);
int32_t SocketSysSend(int64_t handle, const void* data, int32_t length);
int32_t SocketSysSendTo(int64_t handle, const void* data, int32_t length, const SockaddrT* address,
                        int32_t addrLength);
int32_t SocketSysRecv(int64_t handle, void* buffer, int32_t length);
/* address (at least 28 bytes) and its length may be null. */
int32_t SocketSysRecvFrom(int64_t handle, void* buffer, int32_t length, SockaddrT* address,
                          int32_t* addrLength);
int32_t SocketSysGetSockName(int64_t handle, SockaddrT* address, int32_t* length);
int32_t SocketSysGetPeerName(int64_t handle, SockaddrT* address, int32_t* length);
/* Pending error of the socket as an SDK code (0 none). */
int32_t SocketSysPendingError(int64_t handle);
/* Bytes ready to read, or SOCKSYS_FAILED. */
int32_t SocketSysPendingBytes(int64_t handle);

/* Zero-time check; sets the flags; 0, or an SDK error code. */
int32_t SocketSysProbe(int64_t handle, int32_t* readable, int32_t* writable, int32_t* failed);
/* Waits up to timeoutMs (-1: forever) for readability or errors; ready[i] set per handle;
   returns the number of ready handles or an SDK error code. */
int32_t SocketSysWaitReadable(const int64_t* handles, int32_t count, int32_t timeoutMs, int32_t* ready);

/* Manual-reset wake event. */
int64_t SocketSysEventCreate(void);
void SocketSysEventDestroy(int64_t event);
void SocketSysEventSet(int64_t event);
void SocketSysEventReset(int64_t event);
/* Waits without limit for the event or readability of a handle; returns 1 when the event fired. */
int32_t SocketSysEventWait(int64_t event, const int64_t* handles, int32_t count);

/* Up to max IPv4 or IPv6 addresses of a name (stream, TCP, AI_ADDRCONFIG | AI_V4MAPPED);
   the count, or SOCKSYS_FAILED when the name does not resolve. */
int32_t SocketSysResolve(const char* name, SockaddrStorageT* results, int32_t max);
/* 0, or SOCKSYS_FAILED. */
int32_t SocketSysHostName(char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif
