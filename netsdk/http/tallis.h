/* Tallis: the SDK's polled HTTP/1.1 client over one Quenby connection (TLS or plain TCP). */
#ifndef NETSDK_HTTP_TALLIS_H
#define NETSDK_HTTP_TALLIS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results that report failure must be looked at. */
#define TALLIS_NODISCARD __attribute__((warn_unused_result))

typedef struct TallisRefT TallisRefT;

/* Request kinds: index into the method table. */
typedef enum TallisKindE {
    TALLIS_KIND_HEAD = 0,
    TALLIS_KIND_GET = 1,
    TALLIS_KIND_POST = 2,
    TALLIS_KIND_PUT = 3,
    TALLIS_KIND_DELETE = 4,
    TALLIS_KIND_OPTIONS = 5,
    TALLIS_KIND_PATCH = 6,
    TALLIS_KIND_CONNECT = 7
} TallisKindE;

/* Request states. */
typedef enum TallisStateE {
    TALLIS_STATE_IDLE = 0,
    TALLIS_STATE_CONNECT = 1,
    TALLIS_STATE_SEND_HEADER = 2,
    TALLIS_STATE_SEND_BODY = 3,
    TALLIS_STATE_RECV_HEADER = 4,
    TALLIS_STATE_RECV_BODY = 5,
    TALLIS_STATE_DONE = 6,
    TALLIS_STATE_FAILED = 7
} TallisStateE;

/* TallisRecv / TallisRecvAll results. */
#define TALLIS_RECV_COMPLETE (-1)
#define TALLIS_RECV_FAILED (-2)
#define TALLIS_RECV_NO_HEADER (-3)
#define TALLIS_RECV_HEAD (-4)
#define TALLIS_RECV_TOO_SMALL (-5)
#define TALLIS_RECV_HEADER_OVERFLOW (-6)
#define TALLIS_RECV_TIMEOUT (-7)

/* Preparation failures of TallisGet / TallisPost. */
#define TALLIS_ERR_URL (-2)
#define TALLIS_ERR_HEADER_OVERFLOW (-6)
#define TALLIS_ERR_MEMORY (-8)

/* Null when the connection object or memory cannot be had; the buffer is at least 4096 bytes. */
TallisRefT* TallisCreate(int32_t bufferSize);
void TallisDestroy(TallisRefT* ref);
/* 0, or a negative preparation error. With pipelining on, a URL only queues; a null URL starts. */
TALLIS_NODISCARD int32_t TallisGet(TallisRefT* ref, const char* url, int32_t headOnly);
/* Body bytes taken (the rest goes through TallisSend), or a negative error. length -1 with null data:
   chunked upload; data with length <= 0: its text length. */
TALLIS_NODISCARD int32_t TallisPost(TallisRefT* ref, const char* url, const char* data, int64_t length,
                                    int32_t put);
TALLIS_NODISCARD int32_t TallisSend(TallisRefT* ref, const char* data, int32_t length);
TALLIS_NODISCARD int32_t TallisRecv(TallisRefT* ref, char* buffer, int32_t minimum, int32_t maximum);
TALLIS_NODISCARD int32_t TallisRecvAll(TallisRefT* ref, char* buffer, int32_t size);
void TallisAbort(TallisRefT* ref);
void TallisUpdate(TallisRefT* ref);
/* 'time' bounds the wait for each next byte; 'tlim' bounds a whole request in milliseconds (default 600000,
   0 = none). Either one ending the request makes 'time' status 1 and TallisRecv TALLIS_RECV_TIMEOUT. */
int32_t TallisControl(TallisRefT* ref, int32_t selector, int32_t value, int32_t value2, void* pointer);
/* 'body' returns a content length above INT32_MAX as INT32_MAX; a buffer of size 8 gets the whole value. */
int32_t TallisStatus(TallisRefT* ref, int32_t selector, void* buffer, int32_t size);
/* Absolute URL of the "location" header; null buffer: length needed with the NUL; else 0 or -1. */
int32_t TallisLocationUrl(TallisRefT* ref, const char* header, char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif
