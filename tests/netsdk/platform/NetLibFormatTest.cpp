/*
 * Pins down the library's own printf dialect, mostly by comparing whole output strings. The Fmt
 * helper formats into a local buffer and cross-checks the returned length, while the truncation
 * test calls the formatter directly because there the length and the stored text differ. Several
 * expectations depart from the C standard on purpose, so the comparison with snprintf at the end
 * is limited to integer conversions where both agree.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "netsdk/platform/netlib.h"
#include "netsdk/socket/sockaddr.h"

namespace {
// Output must stay below 256 bytes: a longer result would be cut, and the returned full length
// would no longer equal the stored size.
template <typename... Args>
std::string Fmt(const char* format, Args... args) {
    char buffer[256];
    int32_t length = NetLibSnprintf(buffer, sizeof(buffer), format, args...);
    EXPECT_EQ(length, (int32_t)std::string(buffer).size());
    return buffer;
}
} // namespace

TEST(NetLibFormat, TruncatesButReturnsFullLength) {
    char buffer[8];
    // Eight bytes hold seven characters and the terminator, yet the result counts the 10 that were
    // wanted.
    EXPECT_EQ(NetLibSnprintf(buffer, sizeof(buffer), "%s", "0123456789"), 10);
    EXPECT_STREQ(buffer, "0123456");
    char untouched[4] = {'x', 'x', 'x', 'x'};
    // With size 0 not even a terminator may be written, which the surviving 'x' shows.
    EXPECT_EQ(NetLibSnprintf(untouched, 0, "0123456789"), 10);
    EXPECT_EQ(untouched[0], 'x');
    EXPECT_EQ(NetLibSnprintf(nullptr, 0, "%d", 12345), 5);
    char one[1];
    EXPECT_EQ(NetLibSnprintf(one, 1, "abc"), 3);
    EXPECT_EQ(one[0], '\0');
}

TEST(NetLibFormat, IntegersAndFields) {
    EXPECT_EQ(Fmt("%d|%i|%u", -42, 7, 4000000000u), "-42|7|4000000000");
    EXPECT_EQ(Fmt("%x|%X|%o", 0xbeefu, 0xbeefu, 8u), "beef|BEEF|10");
    EXPECT_EQ(Fmt("%5d|%-5d|%05d|%+d|%+05d", 42, 42, -42, 5, 5), "   42|42   |-0042|+5|+0005");
    EXPECT_EQ(
        Fmt("%lld|%qd|%I64u|%llx", -9000000000LL, 9000000000LL, 18446744073709551615ULL, 0x1234567890ULL),
        "-9000000000|9000000000|18446744073709551615|1234567890");
    // The h and hh sizes cut the value: 70000 - 65536 = 4464 and 300 - 256 = 44.
    EXPECT_EQ(Fmt("%hd|%hhu|%ld", 70000, 300, -1), "4464|44|-1");
    EXPECT_EQ(Fmt("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |");
    EXPECT_EQ(Fmt("%c%c%%", 'o', 'k'), "ok%");
    // The unknown %w yields no text and formatting resumes at the b.
    EXPECT_EQ(Fmt("a%wb"), "ab");
}

TEST(NetLibFormat, StringsPointersCodes) {
    EXPECT_EQ(Fmt("[%s][%6s][%-6s]", "ab", "ab", "ab"), "[ab][    ab][ab    ]");
    // Precision does not shorten strings here, whereas standard printf would give "a".
    EXPECT_EQ(Fmt("%.1s", "abc"), "abc");
    EXPECT_EQ(Fmt("%s", (const char*)nullptr), "(null)");
    // Wide units keep their low byte, so 0x141 comes out as 0x41, 'A'.
    const uint16_t wide[] = {'w', 0x141, 'd', 0};
    EXPECT_EQ(Fmt("%ls|%S", wide, wide), "wAd|wAd");
    EXPECT_EQ(Fmt("%p", (void*)nullptr), "(null)");
    EXPECT_EQ(Fmt("%p", (void*)0x1234), "$0000000000001234");
    EXPECT_EQ(Fmt("%C", 'apnd'), "apnd");
    // The bytes are taken from the high end: 0x61, 0x01, 0x70, 0x62. The unprintable 0x01 becomes
    // '*'.
    EXPECT_EQ(Fmt("%C", 0x61017062u), "a*pb");
    EXPECT_EQ(Fmt("%a", 0x7f000001u), "127.0.0.1");
    int32_t count = -1;
    EXPECT_EQ(Fmt("abc%n-", &count), "abc-");
    EXPECT_EQ(count, 3);
}

TEST(NetLibFormat, FloatingIsFixedPoint) {
    EXPECT_EQ(Fmt("%e", 1.5), "1.500000");
    // 0.25 is exact in binary, so this is a true tie, and it rounds up to 0.3 instead of to the
    // even 0.2.
    EXPECT_EQ(Fmt("%.1f", 0.25), "0.3");
    EXPECT_EQ(Fmt("%f", 1e30), "(BIG)");
    EXPECT_EQ(Fmt("%g|%G", -1.0 / 0.0, 0.0 / 0.0), "(BIG)|(BIG)");
    // Rounding has to carry into the whole part: 9.996 becomes 1000 hundredths, printed as 10.00.
    EXPECT_EQ(Fmt("%.2f", 9.996), "10.00");
    EXPECT_EQ(Fmt("%.0f|%+.1f|%8.3f", 2.4, 3.14, -1.5), "2|+3.1|  -1.500");
}

TEST(NetLibFormat, SocketAddresses) {
    SockaddrT addr;
    SockaddrInit(&addr, SOCKET_AF_INET);
    SockaddrInSetAddr(&addr, 0x0a000001u);
    EXPECT_EQ(Fmt("%A", &addr), "[10.0.0.1]");
    SockaddrInSetPort(&addr, 8080);
    EXPECT_EQ(Fmt("%A", &addr), "[10.0.0.1]:8080");
    SockaddrIn6T addr6 = {};
    addr6.family = SOCKET_AF_INET6;
    // The field is written directly, so the port has to be put in network order by hand.
    addr6.port = SocketHtons(443);
    addr6.addr[15] = 1;
    EXPECT_EQ(Fmt("%A", &addr6), "[::1]:443");
}

TEST(NetLibFormat, MatchesStandardSnprintfOnCommonConversions) {
    struct {
        // INT_MIN is spelled as a subtraction because 2147483648 does not fit in an int.
        const char* format;
        int value;
    } cases[] = {{"%d", 0}, {"%d", -2147483647 - 1}, {"%8x", 255}, {"%-8u|", 17}, {"%08d", -3}, {"%+d", 0}};
    for (const auto& c : cases) {
        char expected[64], actual[64];
        snprintf(expected, sizeof(expected), c.format, c.value);
        NetLibSnprintf(actual, sizeof(actual), c.format, c.value);
        EXPECT_STREQ(actual, expected) << c.format;
    }
}
