/* FrettleCert: fetches missing CA certificates from the makers' CA-certificate service for the TLS
   module, one request at a time over one kept HTTP connection. */
#ifndef NETSDK_CERTFETCH_FRETTLECERT_H
#define NETSDK_CERTFETCH_FRETTLECERT_H

#include <stdint.h>

#include "netsdk/tls/quenbycert.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FRETTLECERT_SLOTS (16)

/* Request slot states. */
typedef enum FrettleCertSlotStateE {
    FRETTLECERT_FREE = 0,
    FRETTLECERT_QUEUED = 1,
    FRETTLECERT_ACTIVE = 2,
    FRETTLECERT_DONE = 3,
    FRETTLECERT_FAILED = 4
} FrettleCertSlotStateE;

/* 0; -1 already created; -3 no memory; -4 no HTTP client. */
int32_t FrettleCertCreate(void);
/* 0; -1 not created. */
int32_t FrettleCertDestroy(void);
/* 'prld' preload flag, 'snam' service name, 'time' fetch time-out, 'surl' service address (a URL prefix,
   a deployment setting). 0, or -1 when not created or unknown. */
int32_t FrettleCertControl(int32_t selector, int32_t value, int32_t reserved, void* text);
/* 'snam': 0 when a service name is set (copied into buffer), else -1. 'refu': how many fetched
   certificates the CA list refused (not CA certificates, or not issued by a CA of the list). */
int32_t FrettleCertStatus(int32_t selector, void* buffer, int32_t size);
/* Request id 1..16; -1 not created or all slots used; -2 no service name. */
int32_t FrettleCertRequest(const QuenbyCertInfoT* info, const char* host, int32_t port);
/* 1 done, 0 waiting, -1 not created, -2 bad id, -3 no such request, -4 failed. */
int32_t FrettleCertCheck(int32_t id);
/* 1 last reference gone, 0 references remain, -1 not created, -2 bad id, -3 slot not in use. */
int32_t FrettleCertRelease(int32_t id);
/* One round of work (runs on the idle list; exposed for callers that pump by hand). */
void FrettleCertUpdate(void* argument);

#ifdef __cplusplus
}
#endif

#endif
