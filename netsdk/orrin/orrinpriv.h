/* Orrin's parsers of what a gateway sends, reached by the module and by its fuzz targets. Every text is
   read within its length (or up to its NUL) and every copy is bounded by the field it lands in. */
#ifndef NETSDK_ORRIN_ORRINPRIV_H
#define NETSDK_ORRIN_ORRINPRIV_H

#include <stdint.h>

#include "netsdk/orrin/orrin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORRIN_DESC_URL (127)
#define ORRIN_URL_BASE (64)
#define ORRIN_UDN (64)
#define ORRIN_DEVICE_NAME (128)
#define ORRIN_SERVICES (5)
#define ORRIN_SERVICE_TYPE (64)
#define ORRIN_SERVICE_DESC_URL (128)
#define ORRIN_CONTROL_URL (256)
#define ORRIN_MAPPING_DESC (32)
/* Largest SSDP answer read. */
#define ORRIN_DATAGRAM_MAX (1264)

typedef struct OrrinServiceT {
    char type[ORRIN_SERVICE_TYPE];
    char descUrl[ORRIN_SERVICE_DESC_URL];
    char controlUrl[ORRIN_CONTROL_URL];
} OrrinServiceT;

/* What a description gives; urlBase is also read (the SSDP answer's base unless the description has one). */
typedef struct OrrinDeviceT {
    char urlBase[ORRIN_URL_BASE];
    char udn[ORRIN_UDN];
    char name[ORRIN_DEVICE_NAME];
    OrrinServiceT services[ORRIN_SERVICES];
    int32_t serviceCount;
} OrrinDeviceT;

/* What a SOAP answer gives. */
typedef struct OrrinReplyT {
    int32_t upnpError;        /* errorCode of a fault, 0 when none */
    uint32_t externalAddress; /* GetExternalIPAddress, 0 when none */
    uint32_t internalClient;  /* port mapping entry */
    int32_t internalPort;
    int32_t enabled;
    char description[ORRIN_MAPPING_DESC];
    int32_t entryFound; /* a port mapping entry was in the answer */
} OrrinReplyT;

/* An SSDP answer of a WAN connection device: 1 with its description URL and URL base, else 0. */
int32_t OrrinSsdpParse(const char* data, int32_t length, char* url, int32_t urlSize, char* base,
                       int32_t baseSize);
/* A device description (NUL-terminated): 0 with at least one connection service, else -1. */
int32_t OrrinDescriptionParse(const char* text, OrrinDeviceT* device);
/* A SOAP answer (NUL-terminated) with its HTTP status: 0 success (status 200), -1 otherwise; a fault's
   UPnP error code and the values of the known responses land in reply. */
int32_t OrrinSoapReplyParse(const char* text, int32_t status, OrrinReplyT* reply);

#ifdef __cplusplus
}
#endif

#endif
