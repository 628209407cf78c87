/* Quenby: the SDK's TLS client (TLS 1.0 to 1.3), also a plain TCP pass-through for unsecure connections.
   Nothing blocks: the owner drives a connection by calling QuenbyUpdate. */
#ifndef NETSDK_TLS_QUENBY_H
#define NETSDK_TLS_QUENBY_H

#include <stdint.h>

#include "netsdk/tls/quenbycert.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuenbyRefT QuenbyRefT;

/* Connection states ('stat' and the state machine). */
#define QUENBY_STATE_IDLE (0)
#define QUENBY_STATE_RESOLVING (1)
#define QUENBY_STATE_CONNECT (2)
#define QUENBY_STATE_CONNECTING (3)
#define QUENBY_STATE_FETCHING_CA (4)
#define QUENBY_STATE_SEND_CLIENT_HELLO (20)
#define QUENBY_STATE_AWAIT_HANDSHAKE (21)
#define QUENBY_STATE_SEND_CERTIFICATE (24)
#define QUENBY_STATE_SEND_CLIENT_KEY_EXCHANGE (26)
#define QUENBY_STATE_SEND_CERTIFICATE_VERIFY (28)
#define QUENBY_STATE_SEND_CHANGE_CIPHER_SPEC (29)
#define QUENBY_STATE_SEND_FINISHED (30)
#define QUENBY_STATE_AWAIT_CHANGE_CIPHER_SPEC (31)
#define QUENBY_STATE_AWAIT_FINISHED (32)
#define QUENBY_STATE_ASYNC_OPERATION (34)
#define QUENBY_STATE_SECURE (35)
#define QUENBY_STATE_UNSECURE (36)
#define QUENBY_STATE_FAIL_LOOKUP (4097)
#define QUENBY_STATE_FAIL_CONNECT (4098)
#define QUENBY_STATE_FAIL_SSL2 (4099)
#define QUENBY_STATE_FAIL_NOT_TLS (4100)
#define QUENBY_STATE_FAIL_VERSION_LOW (4101)
#define QUENBY_STATE_FAIL_VERSION_HIGH (4102)
#define QUENBY_STATE_FAIL_SUITE (4103)
#define QUENBY_STATE_FAIL_NO_CERT (4104)
#define QUENBY_STATE_FAIL_BAD_CERT (4105)
#define QUENBY_STATE_FAIL_HOST (4106)
#define QUENBY_STATE_FAIL_UNTRUSTED (4107)
#define QUENBY_STATE_FAIL_VALIDITY (4108)
#define QUENBY_STATE_FAIL_HANDSHAKE (4109)
#define QUENBY_STATE_FAIL_SECURE (4110)
#define QUENBY_STATE_FAIL_CA_FETCH (4111)

/* Failure codes ('fail'). */
#define QUENBY_ERR_LOOKUP (-1)
#define QUENBY_ERR_CONNECT (-10)
#define QUENBY_ERR_SSL2 (-11)
#define QUENBY_ERR_NOT_TLS (-12)
#define QUENBY_ERR_VERSION_LOW (-13)
#define QUENBY_ERR_VERSION_HIGH (-14)
#define QUENBY_ERR_SUITE (-15)
#define QUENBY_ERR_BAD_CERT (-20)
#define QUENBY_ERR_HOST (-21)
#define QUENBY_ERR_UNTRUSTED (-22)
#define QUENBY_ERR_NO_CERT (-23)
#define QUENBY_ERR_VALIDITY (-24)
#define QUENBY_ERR_CA_FETCH (-25)
#define QUENBY_ERR_HANDSHAKE (-30)
#define QUENBY_ERR_SECURE (-31)
#define QUENBY_ERR_OTHER (-32)

/* QuenbyConnect results. */
#define QUENBY_CONNECT_NO_MEMORY (-8)
#define QUENBY_CONNECT_NO_SOCKET (-9)
#define QUENBY_CONNECT_NO_SERVICE (-11)

/* Status 'alrt'. */
typedef struct QuenbyAlertInfoT {
    int32_t description;
    const char* text;
} QuenbyAlertInfoT;

/* Module start-up and shut-down (once per process). */
int32_t QuenbyStartup(void);
void QuenbyShutdown(void);

QuenbyRefT* QuenbyCreate(void);
void QuenbyDestroy(QuenbyRefT* ref);
/* secure: TLS (nonzero) or plain TCP. host may carry ":port"; address (host order) 0 = look the host up. */
int32_t QuenbyConnect(QuenbyRefT* ref, int32_t secure, const char* host, uint32_t address, int32_t port);
int32_t QuenbyDisconnect(QuenbyRefT* ref);
void QuenbyUpdate(QuenbyRefT* ref);
/* Bytes accepted (at most 16,000 per record); 0 while the previous record is being written; -1 when not
   connected. A negative length takes the text length of data. */
int32_t QuenbySend(QuenbyRefT* ref, const char* data, int32_t length);
/* Bytes delivered (0 = none yet); -1 when failed or closed with nothing buffered. */
int32_t QuenbyRecv(QuenbyRefT* ref, char* buffer, int32_t size);
int32_t QuenbyControl(QuenbyRefT* ref, int32_t selector, int32_t value, int32_t value2, void* pointer);
int32_t QuenbyStatus(QuenbyRefT* ref, int32_t selector, void* buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif
