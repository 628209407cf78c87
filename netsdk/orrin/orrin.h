/* Orrin: UPnP port mapping. Finds the Internet gateway with SSDP, reads its description and talks SOAP to
   its WAN connection service (external address; add, query and delete one UDP mapping). Process-wide and
   reference counted; the work is done step by step in OrrinUpdate, which sits in Halden's update list. */
#ifndef NETSDK_ORRIN_ORRIN_H
#define NETSDK_ORRIN_ORRIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORRIN_NODISCARD __attribute__((warn_unused_result))

typedef struct OrrinRefT OrrinRefT;

/* Commands (the 'ctrl' status names them). */
typedef enum OrrinCommandE {
    ORRIN_CMD_IDLE = 0,
    ORRIN_CMD_DISCOVER = 1,
    ORRIN_CMD_DESCRIPTION = 2,
    ORRIN_CMD_SERVICE_DESCRIPTION = 3,
    ORRIN_CMD_QUERY_VARIABLE = 4,
    ORRIN_CMD_EXTERNAL_ADDRESS = 5,
    ORRIN_CMD_QUERY_MAPPING = 6,
    ORRIN_CMD_DELETE_MAPPING = 7,
    ORRIN_CMD_ADD_MAPPING = 8
} OrrinCommandE;

/* Status flags ('stat'). */
#define ORRIN_STAT_DISCOVERED (1)
#define ORRIN_STAT_DESCRIBED (2)
#define ORRIN_STAT_EXTERNAL_ADDRESS (4)
#define ORRIN_STAT_MAPPED (8)
#define ORRIN_STAT_DELETED (16)

/* UPnP error codes the module acts on. */
#define ORRIN_UPNP_ERR_ACTION_FAILED (501)
#define ORRIN_UPNP_ERR_NO_SUCH_ENTRY (714)
#define ORRIN_UPNP_ERR_CONFLICT_WILDCARD (716)
#define ORRIN_UPNP_ERR_ONLY_PERMANENT_LEASE (725)
#define ORRIN_UPNP_ERR_REMOTE_HOST_WILDCARD (726)

/* Default SSDP destination: the UPnP multicast group. */
#define ORRIN_SSDP_ADDRESS (0xEFFFFFFAu)
#define ORRIN_SSDP_PORT (1900)

/* One row of a macro table: the command selector and its arguments; a row with selector 0 ends it. */
typedef struct OrrinMacroRowT {
    int32_t selector;
    int32_t value;
    int32_t value2;
    void* pointer;
} OrrinMacroRowT;

/* The existing module with one more reference, or a new one; null when its socket or HTTP client cannot
   be made. */
OrrinRefT* OrrinCreate(void);
/* Drops a reference; the last one releases the module. */
void OrrinDestroy(OrrinRefT* ref);
/* 0, or -1 when a command cannot start. 'sdst' (value: IPv4 address in host order, value2: port) sets
   where discovery datagrams go; 0 for either keeps that part of the default. */
ORRIN_NODISCARD int32_t OrrinControl(OrrinRefT* ref, int32_t selector, int32_t value, int32_t value2,
                                     void* pointer);
int32_t OrrinStatus(OrrinRefT* ref, int32_t selector, void* buffer, int32_t size);
void OrrinUpdate(OrrinRefT* ref);

#ifdef __cplusplus
}
#endif

#endif
