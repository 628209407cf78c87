#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "netsdk/platform/netlib.h"
#include "netsdk/socket/sockaddr.h"
#include "netsdk/socket/socket.h"

namespace {
// A parse failure is recorded without stopping the test, so the caller still gets an address back.
// The port is given in host order and stored in network order.
SockaddrIn6T V6(const char* text, uint16_t port = 0) {
    SockaddrIn6T addr = {};
    addr.family = SOCKET_AF_INET6;
    addr.port = SocketHtons(port);
    EXPECT_EQ(SocketIp6FromText(&addr, text), 0) << text;
    return addr;
}

std::string Text(const SockaddrIn6T& addr) {
    char buffer[64];
    return SocketIp6ToText(&addr, buffer, sizeof(buffer));
}
} // namespace

TEST(SocketAddrText, Ipv4DottedForms) {
    char buffer[16];
    EXPECT_STREQ(SocketInAddrGetText(0x0a000001u, buffer), "10.0.0.1");
    EXPECT_STREQ(SocketInAddrGetText(0xffffffffu, buffer), "255.255.255.255");
    EXPECT_EQ(SocketInTextGetAddr("10.0.0.1"), 0x0a000001u);
    // Each number keeps its low byte: 260 is 0x104, so the last part becomes 4 instead of making
    // the text invalid.
    EXPECT_EQ(SocketInTextGetAddr("1.2.3.260"), 0x01020304u);
    const char* bad[] = {"", "1.2.3", "1.2.3.4.5", "a.b.c.d", "1..2.3", "1.2.3.4 ", "localhost"};
    for (const char* text : bad) {
        EXPECT_EQ(SocketInTextGetAddr(text), 0u) << text;
    }
    SockaddrT addr;
    SockaddrInit(&addr, SOCKET_AF_INET);
    EXPECT_EQ(SockaddrInSetAddrText(&addr, "192.168.1.20"), 0);
    EXPECT_EQ(SockaddrInGetAddr(&addr), 0xc0a80114u);
    char text[32];
    EXPECT_STREQ(SockaddrInGetAddrText(&addr, text, sizeof(text)), "192.168.1.20");
    EXPECT_EQ(SockaddrInSetAddrText(&addr, "nope"), -1);
    EXPECT_EQ(SockaddrInGetAddr(&addr), 0u);
    addr.family = 99;
    EXPECT_EQ(SockaddrInGetAddrText(&addr, text, sizeof(text)), nullptr);
    EXPECT_EQ(SockaddrInSetAddrText(&addr, "1.2.3.4"), -1);
    EXPECT_EQ(SocketNtohs(SocketHtons(0x1234)), 0x1234);
}

TEST(SocketAddrText, Ipv6CanonicalTextRfc5952) {
    // The longest run of zero groups becomes "::", the leftmost one on a tie, and a single zero
    // group stays written out. In 2001:0:0:1:0:0:0:1 the run of three beats the run of two, giving
    // 2001:0:0:1::1.
    struct {
        const char *input, *canonical;
    } cases[] = {
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        {"2001:DB8::ABCD", "2001:db8::abcd"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"fe80::1:2", "fe80::1:2"},
        {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
        {"0:0:0:0:0:ffff:0a01:0203", "::ffff:10.1.2.3"},
        {"64:ff9b::1.2.3.4", "64:ff9b::1.2.3.4"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text(V6(c.input)), c.canonical) << c.input;
        // Feeding the canonical text back in must give the same text, so the writer's output has
        // to stay readable by the parser.
        EXPECT_EQ(Text(V6(Text(V6(c.input)).c_str())), c.canonical) << c.input;
    }
    SockaddrIn6T mapped = {};
    mapped.family = SOCKET_AF_INET6;
    mapped.addr[10] = mapped.addr[11] = 0xff;
    mapped.addr[12] = 10;
    mapped.addr[13] = 1;
    mapped.addr[14] = 2;
    mapped.addr[15] = 3;
    EXPECT_EQ(Text(mapped), "::ffff:10.1.2.3");
    // Six bytes hold five characters and the terminator, so the text is cut to "::fff" and still
    // ends properly.
    char small[6];
    EXPECT_STREQ(SocketIp6ToText(&mapped, small, sizeof(small)), "::fff");
}

TEST(SocketAddrText, Ipv6ParseRejectsMalformedText) {
    const char* bad[] = {":::",
                         "1:2:3:4:5:6:7:8:9",
                         "12345::",
                         "1::2::3",
                         "g::",
                         "1:2:3:4:5:6:7:",
                         ":1:2:3:4:5:6:7",
                         "::ffff:1.2.3",
                         "::ffff:256.1.1.1",
                         "1:2:3:4:5:6:7",
                         "",
                         "1.2.3.4",
                         "::1%eth0",
                         "1:2:3:4:5:6:7:1.2.3.4"};
    for (const char* text : bad) {
        SockaddrIn6T addr = {};
        addr.family = SOCKET_AF_INET6;
        EXPECT_EQ(SocketIp6FromText(&addr, text), -1) << text;
    }
    EXPECT_EQ(SocketIp6FromText(nullptr, nullptr), -1);
}

TEST(SocketAddrMap, VirtualAddressesForIpv6Peers) {
    SocketAddrMapT* map = SocketAddrMapCreate('dflt', nullptr);
    ASSERT_NE(map, nullptr);
    SockaddrIn6T peer = V6("2001:db8::5", 443);
    int32_t virt = SocketAddrMapAddress(map, (SockaddrT*)&peer, sizeof(peer));
    ASSERT_GT(virt, 0);
    // Virtual addresses have a zero top byte, which keeps them in 0.x.x.x and apart from the real
    // IPv4 addresses used below.
    EXPECT_EQ((uint32_t)virt >> 24, 0u);
    EXPECT_EQ(SocketAddrMapAddress(map, (SockaddrT*)&peer, sizeof(peer)), virt);
    EXPECT_EQ(SocketAddrMapAddress(map, (SockaddrT*)&peer, 20), -1);

    // an IPv4 socket address with the virtual address translates back for an IPv6 socket
    SockaddrT v4;
    SockaddrInit(&v4, SOCKET_AF_INET);
    SockaddrInSetAddr(&v4, (uint32_t)virt);
    SockaddrInSetPort(&v4, 8443);
    SockaddrIn6T out = {};
    out.family = SOCKET_AF_INET6;
    int32_t length = 0;
    const SockaddrT* result = SocketAddrMapTranslate(map, (SockaddrT*)&out, &v4, &length);
    EXPECT_EQ(result, (SockaddrT*)&out);
    EXPECT_EQ(length, SOCKET_ADDR_IN6_LEN);
    EXPECT_EQ(Text(out), "2001:db8::5");
    // The port comes from the IPv4 address being translated, not from the 443 the peer was mapped
    // with.
    EXPECT_EQ(SocketNtohs(out.port), 8443);

    // and back
    SockaddrT back;
    back.family = SOCKET_AF_INET;
    result = SocketAddrMapTranslate(map, &back, (SockaddrT*)&out, &length);
    EXPECT_EQ(length, SOCKET_ADDR_IN_LEN);
    EXPECT_EQ(SockaddrInGetAddr(result), (uint32_t)virt);
    EXPECT_EQ(SockaddrInGetPort(result), 8443);

    // real IPv4 becomes IPv4-mapped; an unknown virtual address stays IPv4
    SockaddrInSetAddr(&v4, 0x7f000001u);
    result = SocketAddrMapTranslate(map, (SockaddrT*)&out, &v4, &length);
    EXPECT_EQ(Text(out), "::ffff:127.0.0.1");
    // Picks an address that is certain not to be the mapped one: if virt happens to be 0x00123456,
    // the next number is used.
    SockaddrInSetAddr(&v4, 0x00123456u == (uint32_t)virt ? 0x00123457u : 0x00123456u);
    result = SocketAddrMapTranslate(map, (SockaddrT*)&out, &v4, &length);
    // For an unknown virtual address the input pointer itself comes back, so callers must use the
    // result and not assume that their output buffer was filled.
    EXPECT_EQ(result, &v4);
    EXPECT_EQ(length, SOCKET_ADDR_IN_LEN);

    SockaddrIn6T stored = {};
    stored.family = SOCKET_AF_INET6;
    SockaddrInSetAddr(&v4, (uint32_t)virt);
    EXPECT_NE(SocketAddrMapGet(map, (SockaddrT*)&stored, &v4), nullptr);
    EXPECT_EQ(Text(stored), "2001:db8::5");
    // A plain get returns the entry as it was mapped, including its port 443, while the
    // translation above used the caller's 8443.
    EXPECT_EQ(SocketNtohs(stored.port), 443);

    // remap keeps the virtual address for the new IPv6 address
    SockaddrIn6T moved = V6("2001:db8::6", 443);
    EXPECT_EQ(SocketAddrMapRemap(map, (SockaddrT*)&peer, (SockaddrT*)&moved, sizeof(moved)), virt);
    EXPECT_EQ(SocketAddrMapRelease(map, (SockaddrT*)&peer, sizeof(peer)), -2);
    // The peer was mapped twice and the remap carried both uses over to the new address. Two
    // releases therefore succeed, and the third finds nothing and gives -2.
    EXPECT_EQ(SocketAddrMapRelease(map, (SockaddrT*)&moved, sizeof(moved)), 0);
    EXPECT_EQ(SocketAddrMapRelease(map, (SockaddrT*)&moved, sizeof(moved)), 0);
    EXPECT_EQ(SocketAddrMapRelease(map, (SockaddrT*)&moved, sizeof(moved)), -2);
    EXPECT_EQ(SocketAddrMapRelease(map, &v4, sizeof(v4)), -1);

    // IPv4-mapped and IPv4-compatible addresses carry their IPv4 address; ::1 is mapped like any peer
    SockaddrIn6T mapped = V6("::ffff:10.1.2.3");
    EXPECT_EQ(SocketAddrMapAddress(map, (SockaddrT*)&mapped, sizeof(mapped)), 0x0a010203);
    SockaddrIn6T compat = V6("::10.1.2.3");
    EXPECT_EQ(SocketAddrMapAddress(map, (SockaddrT*)&compat, sizeof(compat)), 0x0a010203);
    SockaddrIn6T loop = V6("::1");
    int32_t loopVirt = SocketAddrMapAddress(map, (SockaddrT*)&loop, sizeof(loop));
    EXPECT_GT(loopVirt, 1);
    EXPECT_EQ((uint32_t)loopVirt >> 24, 0u);

    // many peers: the table grows and every address stays distinct
    for (int i = 0; i < 40; ++i) {
        SockaddrIn6T many = V6("2001:db8:1::");
        many.addr[15] = (uint8_t)(i + 1);
        int32_t a = SocketAddrMapAddress(map, (SockaddrT*)&many, sizeof(many));
        ASSERT_GT(a, 0);
        ASSERT_NE(a, loopVirt);
    }
    SocketAddrMapDestroy(map);
}

TEST(SocketAddrMap, ConcurrentReadersAndWriters) {
    SocketAddrMapT* map = SocketAddrMapCreate('dflt', nullptr);
    std::atomic<bool> failed{false};
    // Byte 14 keeps the threads' addresses apart. Byte 15 wraps after 255, so i = 256 maps again
    // the address released at i = 0, while i = 257 adds a use to one still held.
    auto worker = [&](int base) {
        for (int i = 0; i < 300; ++i) {
            SockaddrIn6T addr = {};
            addr.family = SOCKET_AF_INET6;
            addr.addr[0] = 0x20;
            addr.addr[1] = 0x01;
            addr.addr[14] = (uint8_t)base;
            addr.addr[15] = (uint8_t)i;
            int32_t virt = SocketAddrMapAddress(map, (SockaddrT*)&addr, sizeof(addr));
            SockaddrT v4;
            SockaddrInit(&v4, SOCKET_AF_INET);
            SockaddrInSetAddr(&v4, (uint32_t)virt);
            SockaddrIn6T out = {};
            out.family = SOCKET_AF_INET6;
            // The entry has to resolve to this thread's own address even while the other threads
            // add and release entries.
            if (SocketAddrMapGet(map, (SockaddrT*)&out, &v4) == nullptr ||
                memcmp(out.addr, addr.addr, 16) != 0) {
                failed = true;
            }
            if (i % 3 == 0) {
                SocketAddrMapRelease(map, (SockaddrT*)&addr, sizeof(addr));
            }
        }
    };
    std::thread a(worker, 1), b(worker, 2), c(worker, 3);
    a.join();
    b.join();
    c.join();
    EXPECT_FALSE(failed.load());
    SocketAddrMapDestroy(map);
}

TEST(HostnameCache, EntriesLiveThirtySeconds) {
    static uint32_t tick = 5000;
    NetLibTickSet([] { return tick; });
    HostnameCacheT* cache = HostnameCacheCreate('dflt', nullptr);
    HostnameCacheAdd(cache, "peer.example", 0x0a000001u);
    // The second add does not replace the first, as the lookup below still gives 0x0a000001.
    HostnameCacheAdd(cache, "peer.example", 0x0a000002u);
    // The entry was added at tick 5000. At 34999 its age is 29999 and it still counts, while two
    // ticks later its age is 30001 and it is gone.
    tick += 29999;
    EXPECT_EQ(HostnameCacheGet(cache, "peer.example"), 0x0a000001u);
    EXPECT_EQ(HostnameCacheGet(cache, "PEER.example"), 0u);
    tick += 2;
    EXPECT_EQ(HostnameCacheGet(cache, "peer.example"), 0u);
    // full cache: the 17th name is not kept
    for (int i = 0; i < 17; ++i) {
        // host0 to host15 take the 16 places, which also shows that the expired name no longer
        // occupies one.
        HostnameCacheAdd(cache, ("host" + std::to_string(i)).c_str(), 0x0a000100u + i);
    }
    EXPECT_EQ(HostnameCacheGet(cache, "host15"), 0x0a00010fu);
    EXPECT_EQ(HostnameCacheGet(cache, "host16"), 0u);
    HostnameCacheDestroy(cache);
    NetLibTickSet(nullptr);
}
