/*
 * Drives the socket packet queue and the rate limiter against a clock that the tests move by hand,
 * so latency and throttling are checked without waiting. Each queue test creates its own queue,
 * fills it with packets made of one repeated marker byte and reads the markers back to see which
 * packets survived and in what order. Counters are read through four-character selectors. The
 * fixture installs the clock before a test and afterwards removes it and destroys whatever queue
 * is still held.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "netsdk/platform/netlib.h"
#include "netsdk/socket/socketqueue.h"

namespace {
// Shared by all tests in the process, because the tick hook is a plain function with no context
// argument. SetUp puts it back to 1000 so that no test inherits another's time.
uint32_t g_tick = 0;
uint32_t FakeTick(void) {
    return g_tick;
}

class SocketQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_tick = 1000;
        NetLibTickSet(FakeTick);
    }
    void TearDown() override {
        NetLibTickSet(nullptr);
        // Only the queue held last is destroyed here, so a test that replaces it must release the
        // earlier one itself. The rate test creates none and passes null.
        SocketPacketQueueDestroy(queue);
    }
    void Push(uint8_t marker, int32_t length = 10) {
        uint8_t data[SOCKET_PACKET_MAX];
        memset(data, marker, sizeof(data));
        SockaddrT source;
        SockaddrInit(&source, SOCKET_AF_INET);
        // The marker is also the last byte of the source address: marker 7 gives 0x7f000007, which
        // lets a test check that the address travels with the packet.
        SockaddrInSetAddr(&source, 0x7f000000u | marker);
        ASSERT_EQ(SocketPacketQueueAdd(queue, data, length, &source), 0);
    }
    int32_t PopMarker() {
        uint8_t data[SOCKET_PACKET_MAX] = {};
        SockaddrT source;
        int32_t length = SocketPacketQueueRem(queue, data, sizeof(data), &source);
        // A result of 0 means that nothing was readable, so markers start at 1.
        return length > 0 ? data[0] : -length;
    }
    SocketPacketQueueT* queue = nullptr;
};
} // namespace

TEST_F(SocketQueueTest, FullQueueDropsOldest) {
    queue = SocketPacketQueueCreate(1, 'dflt', nullptr);
    Push(1);
    // With one slot the second packet pushes out the first: the add still succeeds, one drop is
    // counted and marker 2 is what remains.
    Push(2);
    EXPECT_EQ(SocketPacketQueueStatus(queue, 'pdrp'), 1);
    EXPECT_EQ(SocketPacketQueueStatus(queue, 'pful'), 1);
    EXPECT_EQ(PopMarker(), 2);
    EXPECT_EQ(PopMarker(), 0);
    EXPECT_EQ(SocketPacketQueueStatus(queue, 'pful'), 0);
    EXPECT_EQ(SocketPacketQueueStatus(queue, 'psiz'), 1);
    // 'pmax' still reads 1 after the queue has been emptied, while 'pful' is back to 0.
    EXPECT_EQ(SocketPacketQueueStatus(queue, 'pmax'), 1);
    EXPECT_EQ(SocketPacketQueueStatus(queue, 'what'), -1);
    uint8_t big[SOCKET_PACKET_MAX + 1] = {};
    EXPECT_EQ(SocketPacketQueueAdd(queue, big, sizeof(big), nullptr), -1);
    SocketPacketQueueDestroy(queue);
    queue = SocketPacketQueueCreate(5000, 'dflt', nullptr);
    // A request for 5000 slots is not refused but cut to the maximum.
    EXPECT_EQ(SocketPacketQueueStatus(queue, 'psiz'), SOCKET_QUEUE_SLOTS_MAX);
}

TEST_F(SocketQueueTest, ReservationsBlockReadsAndAreNotCountedAsDrops) {
    queue = SocketPacketQueueCreate(2, 'dflt', nullptr);
    SocketPacketT* slot = SocketPacketQueueAlloc(queue);
    ASSERT_NE(slot, nullptr);
    // The reserved slot has no length yet, so a read finds nothing until the slot is filled or
    // given back.
    EXPECT_EQ(PopMarker(), 0);
    SocketPacketQueueUnalloc(queue);
    Push(3);
    slot = SocketPacketQueueAlloc(queue);
    // Setting the length turns the reservation into a packet. The two slots now hold 3 and 4, and
    // the next three reservations push out 3, then 4, then an empty reservation, which leaves the
    // drop count at 2.
    slot->length = 4;
    memset(slot->data, 4, 4);
    slot = SocketPacketQueueAlloc(queue); // drops packet 3
    EXPECT_EQ(SocketPacketQueueStatus(queue, 'pdrp'), 1);
    slot = SocketPacketQueueAlloc(queue); // drops packet 4
    slot = SocketPacketQueueAlloc(queue); // drops a reservation: not counted
    EXPECT_EQ(SocketPacketQueueStatus(queue, 'pdrp'), 2);
}

TEST_F(SocketQueueTest, LatencyHoldsPacketsAcrossTickWrap) {
    // This is 64 ticks before the counter wraps. Adding 99 gives 35 and one more gives 36, so the
    // age must come from an unsigned difference: 99 is still held back, 100 is delivered.
    g_tick = 0xffffffc0u;
    queue = SocketPacketQueueCreate(4, 'dflt', nullptr);
    EXPECT_EQ(SocketPacketQueueControl(queue, 'plat', 100), 0);
    Push(7);
    g_tick += 99;
    EXPECT_EQ(PopMarker(), 0);
    g_tick += 1;
    uint8_t data[32];
    SockaddrT source;
    EXPECT_EQ(SocketPacketQueueRem(queue, data, sizeof(data), &source), 10);
    // The misc field of the address carries the delivery tick, 36, and not the tick of the push.
    EXPECT_EQ(SockaddrInGetMisc(&source), g_tick);
    EXPECT_EQ(SockaddrInGetAddr(&source), 0x7f000007u);
}

TEST_F(SocketQueueTest, LossDropsEverythingOrNothing) {
    queue = SocketPacketQueueCreate(8, 'dflt', nullptr);
    // The value is 100 times 65536, and with it none of the four packets comes through. Such
    // losses are not counted in 'pdrp'.
    SocketPacketQueueControl(queue, 'plos', 6553600);
    for (int i = 1; i <= 4; ++i) {
        Push((uint8_t)i);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(PopMarker(), 0);
    }
    EXPECT_EQ(SocketPacketQueueStatus(queue, 'pdrp'), 0);
    SocketPacketQueueControl(queue, 'plos', 0);
    for (int i = 1; i <= 4; ++i) {
        Push((uint8_t)i);
    }
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(PopMarker(), i);
    }
    EXPECT_EQ(SocketPacketQueueControl(queue, 'nope', 1), -1);
}

TEST_F(SocketQueueTest, StreamReadKeepsRestOfPartlyTakenPacket) {
    queue = SocketPacketQueueCreate(4, 'dflt', nullptr);
    SocketPacketQueueAdd(queue, (const uint8_t*)"hello", 5, nullptr);
    SocketPacketQueueAdd(queue, (const uint8_t*)"world", 5, nullptr);
    // An unfilled reservation at the tail must end the stream read without an error.
    SocketPacketQueueAlloc(queue);
    char buffer[16] = {};
    // Seven bytes take all of "hello" and two of "world". The other three stay queued for the next
    // call.
    EXPECT_EQ(SocketPacketQueueRemStream(queue, (uint8_t*)buffer, 7), 7);
    EXPECT_STREQ(buffer, "hellowo");
    memset(buffer, 0, sizeof(buffer));
    EXPECT_EQ(SocketPacketQueueRemStream(queue, (uint8_t*)buffer, sizeof(buffer)), 3);
    EXPECT_STREQ(buffer, "rld");
    EXPECT_EQ(SocketPacketQueueRemStream(queue, (uint8_t*)buffer, sizeof(buffer)), 0);
}

TEST_F(SocketQueueTest, ResizeKeepsNewestPackets) {
    queue = SocketPacketQueueCreate(4, 'dflt', nullptr);
    Push(1);
    Push(2);
    Push(3);
    // An unchanged size returns the same queue. Otherwise the returned pointer must replace the
    // old one, as on the next line.
    EXPECT_EQ(SocketPacketQueueResize(queue, 4, 'dflt', nullptr), queue);
    queue = SocketPacketQueueResize(queue, 2, 'dflt', nullptr);
    EXPECT_EQ(SocketPacketQueueStatus(queue, 'psiz'), 2);
    EXPECT_EQ(PopMarker(), 2);
    EXPECT_EQ(PopMarker(), 3);
    EXPECT_EQ(PopMarker(), 0);
    // Resizing null creates a queue. It is kept outside the fixture, so it is destroyed by hand.
    SocketPacketQueueT* fresh = SocketPacketQueueResize(nullptr, 3, 'dflt', nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(SocketPacketQueueStatus(fresh, 'psiz'), 3);
    SocketPacketQueueDestroy(fresh);
}

TEST_F(SocketQueueTest, RateThrottleLetsOneSegmentThenHoldsUntilRateFalls) {
    SocketRateT rate = {};
    rate.maxRate = 1000;
    // Type 2 is not throttled, while type 1 gets at most one segment per call however much it asks
    // for.
    EXPECT_EQ(SocketRateThrottle(&rate, 2, 100000), 100000);
    EXPECT_EQ(SocketRateThrottle(&rate, 1, 5000), SOCKET_SEGMENT_SIZE);
    SocketRateUpdate(&rate, SOCKET_SEGMENT_SIZE);
    int sent = SOCKET_SEGMENT_SIZE;
    // feed the maximum until the limiter says stop; then nothing passes for a while
    int zeroAt = -1;
    for (int step = 0; step < 200; ++step) {
        g_tick += 10;
        int32_t allowed = SocketRateThrottle(&rate, 1, 5000);
        if (allowed == 0) {
            zeroAt = step;
            break;
        }
        SocketRateUpdate(&rate, allowed);
        sent += allowed;
    }
    ASSERT_GE(zeroAt, 0);
    EXPECT_GE(rate.limiterRate, 1000u);
    // with no more traffic the measured rate falls and sending resumes
    int resumed = -1;
    for (int step = 0; step < 400; ++step) {
        g_tick += 10;
        // SocketRateUpdate is not called in this loop, so the measured rate can fall only through
        // the passing ticks.
        if (SocketRateThrottle(&rate, 1, 5000) > 0) {
            resumed = step;
            break;
        }
    }
    // Greater than 0 means that at least one step was still held back before sending resumed.
    EXPECT_GT(resumed, 0);
    EXPECT_LT(rate.limiterRate, 1460u);

    SocketRateT unlimited = {};
    // A maximum rate of 0 means no limit. The negative byte count below is ignored and leaves
    // lastUpdate untouched.
    EXPECT_EQ(SocketRateThrottle(&unlimited, 1, 5000), 5000);
    SocketRateUpdate(&unlimited, -5);
    EXPECT_EQ(unlimited.lastUpdate, 0u);
}
