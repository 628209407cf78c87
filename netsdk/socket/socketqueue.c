/* Packet queue and rate estimator of the socket layer. */
#include <stddef.h>

#include "netsdk/socket/socketerr.h"
#include "netsdk/socket/socketqueue.h"

#include "netsdk/platform/netlib.h"

/* Buffers received packets in a ring of fixed slots and measures byte rates for throttling.
   Writers take the slot at the tail, by copying with SocketPacketQueueAdd or by reserving with
   SocketPacketQueueAlloc, and readers take from the head; a full ring loses its oldest entry to
   make room. Simulated latency and loss act when whole packets are read. Nothing here locks, so
   callers must keep other threads away from a queue while they use it. The rate half stands apart:
   SocketRateUpdate records traffic and SocketRateThrottle uses its result to limit a send. */
static int32_t SocketQueueClamp(int32_t slots) {
    return slots < 1 ? 1 : (slots > SOCKET_QUEUE_SLOTS_MAX ? SOCKET_QUEUE_SLOTS_MAX : slots);
}

static int16_t SocketQueueNext(const SocketPacketQueueT* queue, int16_t index) {
    return (int16_t)(index + 1 >= queue->numSlots ? 0 : index + 1);
}

SocketPacketQueueT* SocketPacketQueueCreate(int32_t slots, uint32_t groupId, void* groupData) {
    slots = SocketQueueClamp(slots);
    /* Header and slots share one block, so a single free releases both. The clamp before this
       keeps the count at 1 or more, which the ring arithmetic needs. */
    int32_t size = (int32_t)(sizeof(SocketPacketQueueT) + (size_t)slots * sizeof(SocketPacketT));
    SocketPacketQueueT* queue = (SocketPacketQueueT*)NetLibMemAlloc(size, 'fskt', groupId, groupData);
    if (queue == NULL) {
        return NULL;
    }
    NetLibMemClear(queue, size);
    queue->groupId = groupId;
    queue->groupData = groupData;
    queue->numSlots = (int16_t)slots;
    queue->createTick = NetLibTick();
    return queue;
}

void SocketPacketQueueDestroy(SocketPacketQueueT* queue) {
    if (queue != NULL) {
        NetLibMemFree(queue, 'fskt', queue->groupId, queue->groupData);
    }
}

/* Frees the oldest slot to make room; a real packet counts as a drop, a reservation does not. */
static void SocketQueueDropOldest(SocketPacketQueueT* queue) {
    if (queue->packets[queue->head].length >= 0) {
        queue->drops += 1;
    }
    queue->head = SocketQueueNext(queue, queue->head);
    queue->numPackets -= 1;
}

/* The slot still holds its former packet, so the caller has to set the length. Head and tail are
   equal both when the ring is empty and when it is full; numPackets tells the two apart. */
static SocketPacketT* SocketQueueTakeSlot(SocketPacketQueueT* queue) {
    if (queue->numPackets >= queue->numSlots) {
        SocketQueueDropOldest(queue);
    }
    SocketPacketT* packet = &queue->packets[queue->tail];
    queue->tail = SocketQueueNext(queue, queue->tail);
    queue->numPackets += 1;
    if ((uint32_t)queue->numPackets > queue->highWater) {
        queue->highWater = (uint32_t)queue->numPackets;
    }
    return packet;
}

int32_t SocketPacketQueueAdd(SocketPacketQueueT* queue, const uint8_t* data, int32_t length,
                             const SockaddrT* source) {
    /* Checked before a slot is taken, so a bad call does not push out a waiting packet. */
    if (length < 0 || length > SOCKET_PACKET_MAX || (data == NULL && length > 0)) {
        return SOCKERR_FAILED;
    }
    SocketPacketT* packet = SocketQueueTakeSlot(queue);
    NetLibMemCopy(packet->data, data, length);
    if (source != NULL) {
        NetLibMemCopy(&packet->source, source, (int32_t)sizeof(packet->source));
    } else {
        NetLibMemClear(&packet->source, (int32_t)sizeof(packet->source));
    }
    packet->length = length;
    packet->tick = NetLibTick();
    return 0;
}

SocketPacketT* SocketPacketQueueAlloc(SocketPacketQueueT* queue) {
    SocketPacketT* packet = SocketQueueTakeSlot(queue);
    /* A negative length marks a reservation. Readers stop when it reaches the head, and packets
       behind it wait, until the caller writes the real length or calls SocketPacketQueueUnalloc. */
    packet->length = -1;
    return packet;
}

/* Gives back the newest slot, so it has to come before another slot is taken. With 4 slots and the
   tail at 0, the tail goes back to 3. */
void SocketPacketQueueUnalloc(SocketPacketQueueT* queue) {
    if (queue->numPackets <= 0) {
        return;
    }
    queue->numPackets -= 1;
    queue->tail = (int16_t)(queue->tail == 0 ? queue->numSlots - 1 : queue->tail - 1);
}

/* 1 when a packet left the queue (copied or lost), 0 when nothing may be taken. */
static int32_t SocketQueueTake(SocketPacketQueueT* queue, uint8_t* buffer, int32_t size, SockaddrT* source,
                               int32_t* copied) {
    *copied = 0;
    if (queue->numPackets <= 0) {
        return 0;
    }
    SocketPacketT* packet = &queue->packets[queue->head];
    if (packet->length < 0) {
        return 0;
    }
    if (queue->latency > 0) {
        uint32_t now = NetLibTick();
        /* With a latency of 100 and an extra of -20, a packet stamped 1000 can be read from tick
           1080 on. */
        if ((int32_t)(now - packet->tick) < queue->latency + queue->extraLatency) {
            return 0;
        }
        /* The source carries the time of release instead of arrival, so the simulated delay shows
           up in what the reader measures. It must be set before the source is copied out below. */
        SockaddrInSetMisc(&packet->source, now);
        /* Drawn once for each packet that leaves and applied to the next one, so repeated polling
           does not change how long a packet is held. */
        queue->extraLatency = queue->deviation > 0
                                  ? (int32_t)NetLibRandom((uint32_t)queue->deviation * 2u) - queue->deviation
                                  : 0;
    }
    /* A packet longer than the buffer is cut and its rest is gone, since the slot is released
       whole. A negative size copies nothing. */
    int32_t length = packet->length < size ? packet->length : (size > 0 ? size : 0);
    if (buffer != NULL) {
        NetLibMemCopy(buffer, packet->data, length);
    }
    if (source != NULL) {
        NetLibMemCopy(source, &packet->source, (int32_t)sizeof(*source));
    }
    queue->head = SocketQueueNext(queue, queue->head);
    queue->numPackets -= 1;
    /* loss is a percentage in 16.16 fixed point */
    if (queue->loss > 0 && NetLibRandom(6553600u) < (uint32_t)queue->loss) {
        return 1;
    }
    *copied = length;
    return 2;
}

/* A result of 0 can mean an empty ring, a reservation at the head, a packet held back or lost, or
   a packet without data. */
int32_t SocketPacketQueueRem(SocketPacketQueueT* queue, uint8_t* buffer, int32_t size, SockaddrT* source) {
    int32_t copied;
    SocketQueueTake(queue, buffer, size, source, &copied);
    return copied;
}

/* Reads bytes across packet borders and leaves simulated latency and loss out, as a stream may not
   have gaps. With packets of 300 and 500 bytes and a size of 400, it takes 300 and 100 and keeps
   the other 400 for the next call. */
int32_t SocketPacketQueueRemStream(SocketPacketQueueT* queue, uint8_t* buffer, int32_t size) {
    int32_t copied = 0;
    while (copied < size && queue->numPackets > 0) {
        SocketPacketT* packet = &queue->packets[queue->head];
        if (packet->length < 0) {
            break;
        }
        int32_t take = packet->length < size - copied ? packet->length : size - copied;
        NetLibMemCopy(buffer + copied, packet->data, take);
        copied += take;
        if (take < packet->length) {
            NetLibMemCopy(packet->data, packet->data + take, packet->length - take);
            packet->length -= take;
            break;
        }
        queue->head = SocketQueueNext(queue, queue->head);
        queue->numPackets -= 1;
    }
    return copied;
}

/* Callers must keep the returned pointer, since the old queue is destroyed on success. When memory
   runs out the old queue comes back unchanged. A null queue simply creates one. */
SocketPacketQueueT* SocketPacketQueueResize(SocketPacketQueueT* queue, int32_t slots, uint32_t groupId,
                                            void* groupData) {
    slots = SocketQueueClamp(slots);
    if (queue != NULL && queue->numSlots == slots) {
        return queue;
    }
    SocketPacketQueueT* resized = SocketPacketQueueCreate(slots, groupId, groupData);
    if (resized == NULL) {
        return queue;
    }
    if (queue != NULL) {
        resized->latency = queue->latency;
        resized->deviation = queue->deviation;
        resized->loss = queue->loss;
        resized->drops = queue->drops;
        resized->extraLatency = queue->extraLatency;
        /* packets move as they are: simulated latency and loss apply when they are read, not here (a packet
           still held back or a random loss must not make the move drop it) */
        for (; queue->numPackets > 0; queue->numPackets -= 1) {
            const SocketPacketT* packet = &queue->packets[queue->head];
            queue->head = SocketQueueNext(queue, queue->head);
            if (packet->length >= 0) {
                /* When the new ring is smaller, the oldest packets fall out and count as drops: 8
                   packets moved into 4 slots leave the newest 4. Reservations are not moved. */
                SocketPacketT* moved = SocketQueueTakeSlot(resized);
                NetLibMemCopy(moved, packet,
                              (int32_t)(offsetof(SocketPacketT, data) + (size_t)packet->length));
            }
        }
        SocketPacketQueueDestroy(queue);
    }
    return resized;
}

/* Values are stored as given; zero or less turns the effect off. Deviation has no effect while
   latency is off. */
int32_t SocketPacketQueueControl(SocketPacketQueueT* queue, int32_t selector, int32_t value) {
    switch (selector) {
    case 'pdev':
        queue->deviation = value;
        return 0;
    case 'plat':
        queue->latency = value;
        return 0;
    case 'plos':
        queue->loss = value;
        return 0;
    default:
        return SOCKERR_FAILED;
    }
}

int32_t SocketPacketQueueStatus(SocketPacketQueueT* queue, int32_t selector) {
    switch (selector) {
    case 'pdrp':
        return (int32_t)queue->drops;
    case 'pful':
        return queue->numPackets >= queue->numSlots;
    case 'pmax':
        return (int32_t)queue->highWater;
    case 'psiz':
        return queue->numSlots;
    default:
        return SOCKERR_FAILED;
    }
}

void SocketRateUpdate(SocketRateT* rate, int32_t bytes) {
    if (bytes < 0) {
        return;
    }
    uint32_t now = NetLibTick();
    /* Tick 0 is moved to 1 because 0 means not yet used in lastUpdate and in a bucket's start. */
    if (now == 0) {
        now = 1;
    }
    if (rate->lastUpdate == 0) {
        /* Set back by 2 so the first update is counted, and the bucket by 100 so it closes in this
           same call. Both rates start at maxRate and stay there until some time has elapsed. */
        rate->lastUpdate = now - 2;
        rate->bucketStart = now - 100;
        rate->rate = rate->maxRate;
        rate->limiterRate = rate->maxRate;
    }
    SocketRateBucketT* bucket = &rate->buckets[rate->current];
    bucket->bytes += (uint32_t)bytes;
    /* Calls within the same or the next tick count as one update, so a burst does not shrink the
       average gap. */
    if ((int32_t)(now - rate->lastUpdate) > 1 && bucket->updates < 255) {
        bucket->updates += 1;
    }
    rate->lastUpdate = now;
    if (bucket->start == 0) {
        bucket->start = now;
    }

    uint32_t oldest = 0;
    uint64_t byteSum = 0;
    uint32_t countSum = 0;
    /* Starts just after the current bucket, which is the oldest in the ring, and ends with the
       current one. The first start that is set therefore marks the beginning of the measured
       window. */
    for (int32_t n = 1; n <= SOCKET_RATE_BUCKETS; ++n) {
        const SocketRateBucketT* b = &rate->buckets[(rate->current + n) % SOCKET_RATE_BUCKETS];
        if (oldest == 0 && b->start != 0) {
            oldest = b->start;
        }
        byteSum += b->bytes;
        countSum += b->updates;
    }
    int32_t elapsed = (int32_t)(now - oldest);
    if (elapsed > 0) {
        /* The limiter's rate spreads the bytes over two more average gaps. For 50000 bytes in 10
           updates over 1000 ms, the gap is 100, the rate 50000 and the limiter's rate 41666. */
        uint32_t gap = countSum != 0 ? (uint32_t)elapsed / countSum : 0;
        rate->rate = (uint32_t)(byteSum * 1000u / (uint64_t)elapsed);
        rate->limiterRate = (uint32_t)(byteSum * 1000u / ((uint64_t)elapsed + 2u * (uint64_t)gap));
    }
    if ((int32_t)(now - rate->bucketStart) >= 100) {
        rate->current = (rate->current + 1) % SOCKET_RATE_BUCKETS;
        /* The next bucket holds the oldest traffic; clearing it drops that traffic from the
           window. */
        NetLibMemClear(&rate->buckets[rate->current], (int32_t)sizeof(rate->buckets[0]));
        rate->bucketStart = now;
    }
}

/* Returns how many of the bytes may be sent now. Types other than 1 and a maxRate of 0 are not
   limited. */
int32_t SocketRateThrottle(SocketRateT* rate, int32_t socketType, int32_t length) {
    if (socketType != 1 || rate->maxRate == 0) {
        return length;
    }
    /* A limit below one segment would never let a whole segment through. */
    uint32_t maxRate = rate->maxRate < SOCKET_SEGMENT_SIZE ? SOCKET_SEGMENT_SIZE : rate->maxRate;
    int64_t allowed = (int64_t)maxRate - (int64_t)rate->limiterRate;
    if (allowed > 0) {
        if (allowed < length) {
            /* A short allowance is rounded down to whole segments: room for two and a half gives
               two, and room for less than one gives 0. */
            length = (int32_t)(allowed / SOCKET_SEGMENT_SIZE) * SOCKET_SEGMENT_SIZE;
        }
        if (length != 0) {
            return length;
        }
    }
    /* Recording 0 bytes lets time count while nothing is sent, so the limiter's rate falls and a
       later call can go through. */
    SocketRateUpdate(rate, 0);
    return 0;
}
