/* Per-socket packet queue (with simulated latency, jitter and loss) and the rate estimator. */
#ifndef NETSDK_SOCKET_SOCKETQUEUE_H
#define NETSDK_SOCKET_SOCKETQUEUE_H

#include <stdint.h>

#include "netsdk/socket/sockaddr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SOCKET_PACKET_MAX (1264)
#define SOCKET_QUEUE_SLOTS_MAX (1024)
#define SOCKET_SEGMENT_SIZE (1460)
#define SOCKET_RATE_BUCKETS (16)

typedef struct SocketPacketT {
    int32_t length; /* -1: reserved for a receive in progress */
    SockaddrT source;
    uint32_t tick;
    uint8_t data[SOCKET_PACKET_MAX];
} SocketPacketT;

typedef struct SocketPacketQueueT {
    uint32_t groupId;
    void* groupData;
    int16_t numPackets;
    int16_t numSlots;
    int16_t head; /* oldest packet */
    int16_t tail; /* next free slot */
    int32_t latency;
    int32_t deviation;
    int32_t loss;
    uint32_t drops;
    uint32_t highWater;
    uint32_t createTick;
    int32_t extraLatency;
    SocketPacketT packets[];
} SocketPacketQueueT;

SocketPacketQueueT* SocketPacketQueueCreate(int32_t slots, uint32_t groupId, void* groupData);
void SocketPacketQueueDestroy(SocketPacketQueueT* queue);
/* 0, or -1 for a packet above the maximum size; a full queue drops its oldest packet. */
int32_t SocketPacketQueueAdd(SocketPacketQueueT* queue, const uint8_t* data, int32_t length,
                             const SockaddrT* source);
/* Reserves the next free slot for a receive in progress. */
SocketPacketT* SocketPacketQueueAlloc(SocketPacketQueueT* queue);
/* Gives back the slot reserved last. */
void SocketPacketQueueUnalloc(SocketPacketQueueT* queue);
/* Oldest packet and its source: the bytes copied, 0 when nothing may be taken. */
int32_t SocketPacketQueueRem(SocketPacketQueueT* queue, uint8_t* buffer, int32_t size, SockaddrT* source);
/* Bytes across queued packets in order; a packet only partly taken keeps its rest. */
int32_t SocketPacketQueueRemStream(SocketPacketQueueT* queue, uint8_t* buffer, int32_t size);
/* New size; the same queue when unchanged or when memory runs out. */
SocketPacketQueueT* SocketPacketQueueResize(SocketPacketQueueT* queue, int32_t slots, uint32_t groupId,
                                            void* groupData);
/* 'pdev', 'plat', 'plos': 0; -1 otherwise. */
int32_t SocketPacketQueueControl(SocketPacketQueueT* queue, int32_t selector, int32_t value);
/* 'pdrp', 'pful', 'pmax', 'psiz'; -1 otherwise. */
int32_t SocketPacketQueueStatus(SocketPacketQueueT* queue, int32_t selector);

typedef struct SocketRateBucketT {
    uint32_t start;
    uint32_t bytes;
    uint8_t updates;
} SocketRateBucketT;

typedef struct SocketRateT {
    uint32_t maxRate; /* bytes per second, 0 = unlimited */
    uint32_t rate;
    uint32_t limiterRate;
    uint32_t lastUpdate;
    uint32_t bucketStart;
    SocketRateBucketT buckets[SOCKET_RATE_BUCKETS];
    int32_t current;
} SocketRateT;

/* Length allowed now for a socket of the given type (1 = stream). */
int32_t SocketRateThrottle(SocketRateT* rate, int32_t socketType, int32_t length);
/* Records a transfer; a negative count records nothing. */
void SocketRateUpdate(SocketRateT* rate, int32_t bytes);

#ifdef __cplusplus
}
#endif

#endif
