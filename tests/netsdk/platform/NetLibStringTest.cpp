/*
 * Covers the case-blind comparisons, the wildcard match and the bounded copy routines. Comparisons
 * follow the strcmp convention, where zero means equal, and the match table turns that into a
 * bool. The copy test reuses one small buffer, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "netsdk/platform/netlib.h"

TEST(NetLibString, CaseBlindCompares) {
    EXPECT_EQ(NetLibStricmp("Hello", "hELLO"), 0);
    EXPECT_LT(NetLibStricmp("abc", "abd"), 0);
    // Equal up to the shorter length, so the longer string sorts after it.
    EXPECT_GT(NetLibStricmp("abcd", "ABC"), 0);
    // The first eight characters, "Content-", agree; the ninth compares L with t.
    EXPECT_EQ(NetLibStrnicmp("Content-Length", "content-type", 8), 0);
    EXPECT_NE(NetLibStrnicmp("Content-Length", "content-type", 9), 0);
    const char* hay = "Server: Foo\r\nX-Header: BAR";
    // "Server: Foo" is 11 characters and the line break two more, hence 13.
    EXPECT_EQ(NetLibStristr(hay, "x-header"), hay + 13);
    EXPECT_EQ(NetLibStristr(hay, "missing"), nullptr);
    // An empty needle finds nothing here, whereas strstr would return the start of the text.
    EXPECT_EQ(NetLibStristr(hay, ""), nullptr);
    EXPECT_EQ(NetLibStristr(nullptr, "a"), nullptr);
}

TEST(NetLibString, WildcardCompare) {
    // The star may stand for nothing, as in "ac", and may span dots, as in "a.b.example.com". The
    // dot after it is literal, so the bare "example.com" does not match.
    struct {
        const char *text, *pattern;
        bool match;
    } cases[] = {{"www.example.com", "*.example.com", true},
                 {"WWW.Example.COM", "*.example.com", true},
                 {"example.com", "*.example.com", false},
                 {"a.b.example.com", "*.example.com", true},
                 {"abc", "a*c", true},
                 {"ac", "a*c", true},
                 {"abd", "a*c", false},
                 {"anything", "*", true},
                 {"", "*", true},
                 {"host", "host", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(NetLibStricmpWild(c.text, c.pattern) == 0, c.match) << c.text << " vs " << c.pattern;
    }
    EXPECT_NE(NetLibWildCompare("ABC", "abc", 0), 0);
    EXPECT_EQ(NetLibWildCompare("ABC", "abc", 1), 0);
}

TEST(NetLibString, BoundedCopiesAlwaysTerminate) {
    char buffer[6];
    memset(buffer, 'x', sizeof(buffer));
    NetLibStrnzcpy(buffer, "0123456789", sizeof(buffer));
    EXPECT_STREQ(buffer, "01234");
    NetLibStrnzcpy(buffer, "ab", sizeof(buffer));
    // The size is that of the whole buffer, not the space left: after "ab" three more characters
    // and the terminator fit, and the resulting length 5 is returned.
    EXPECT_EQ(NetLibStrnzcat(buffer, "cdefgh", sizeof(buffer)), 5);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_EQ(NetLibStrsubzcpy(buffer, sizeof(buffer), "abcdef", 2), 2);
    EXPECT_STREQ(buffer, "ab");
    // The source limit of 100 exceeds the text, but the six-byte buffer stops the copy at five
    // characters.
    EXPECT_EQ(NetLibStrsubzcpy(buffer, sizeof(buffer), "abcdefgh", 100), 5);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_EQ(NetLibStrnLen("abcdef", 3), 3);
    EXPECT_EQ(NetLibStrnLen("ab", 30), 2);

    unsigned char data[4] = {1, 2, 3, 4};
    unsigned char target[8] = {};
    // The target capacity of 2 wins over the four source bytes, so target[2] keeps its zero.
    NetLibMemCopyBounded(target, 2, data, 4);
    EXPECT_EQ(target[1], 2);
    EXPECT_EQ(target[2], 0);
    NetLibMemSet(target, 0xaa, 8);
    EXPECT_EQ(target[7], 0xaa);
    NetLibMemClear(target, 8);
    EXPECT_EQ(target[7], 0);
}
