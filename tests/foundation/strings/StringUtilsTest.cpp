/*
 * Fixes the edge cases of the text helpers: empty input, malformed input, bytes outside ASCII and
 * the limits of each conversion. Most checks are plain calls with literal results and share no
 * state. The exceptions are the readBool test, which listens to the log, and the last one, which
 * depends on the name of the test program.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/logging/Log.h"
#include "foundation/strings/StringUtils.h"
#include "support/RecordingLogger.h"

namespace {

using namespace vyx::foundation;

TEST(StringUtils, SplitHonoursMaxSplits) {
    // A limit of 0 means no limit; with 1, everything after the first comma stays together. Empty
    // fields are kept, so even empty text gives one field.
    EXPECT_EQ(split("a,b,,c", ',', 0), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(split("a,b,,c", ',', 1), (std::vector<std::string>{"a", "b,,c"}));
    EXPECT_EQ(split("", ',', 0), (std::vector<std::string>{""}));
    EXPECT_EQ(split("a,", ',', 0), (std::vector<std::string>{"a", ""}));
}

TEST(StringUtils, TextHelpers) {
    EXPECT_EQ(trim(" \t x y\t "), "x y");
    // Only spaces and tabs are trimmed; line ends stay.
    EXPECT_EQ(trim("\rx\n"), "\rx\n");
    EXPECT_EQ(trim(" \t "), "");
    // Only ASCII letters are lowered; the bytes of "Ä" pass unchanged.
    EXPECT_EQ(toLower("AbC-Ä"), "abc-Ä");
    EXPECT_TRUE(containsIgnoreCase("Hello World", "WORLD"));
    EXPECT_TRUE(containsIgnoreCase("x", ""));
    EXPECT_FALSE(containsIgnoreCase("x", "y"));
    // Inserted text is not searched again, or this replacement would never end.
    EXPECT_EQ(replaceAll("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(substringBetween("x[ab]c]", "[", "]"), "ab");
    // The closing mark is looked for after the opening one, so an earlier "]" does not count.
    EXPECT_EQ(substringBetween("x]ab[", "[", "]"), "");
    EXPECT_EQ(fileNameOf("C:\\dir\\name.ext.exe"), "name.ext");
    EXPECT_EQ(fileNameOf("/usr/bin/Portavo"), "Portavo");
    EXPECT_EQ(fileNameOf("/usr/bin/"), "");
    EXPECT_EQ(fileNameOf("dir.d/file"), "file");
}

TEST(StringUtils, ReadBoolLogsOnlyForOtherWords) {
    vyx::test::RecordingLogger logger;
    EXPECT_TRUE(readBool("TRUE"));
    EXPECT_FALSE(readBool("False"));
    EXPECT_TRUE(logger.records().empty());
    EXPECT_FALSE(readBool("yes"));
    ASSERT_EQ(logger.records().size(), 1u);
    EXPECT_EQ(logger.records()[0].severity, vyx::ILogger::Debug);
    EXPECT_EQ(logger.records()[0].function, "vyx::foundation::readBool");
    EXPECT_EQ(logger.records()[0].message,
              "Failed to convert string to bool value, returning false by default");
}

TEST(StringUtils, ToDouble) {
    double v = 0;
    EXPECT_TRUE(toDouble("1.5", v));
    EXPECT_EQ(v, 1.5);
    EXPECT_FALSE(toDouble("1.5x", v));
    // A refused text leaves the previous value in place.
    EXPECT_EQ(v, 1.5);
    EXPECT_FALSE(toDouble("", v));
}

TEST(StringUtils, HexAndPercent) {
    EXPECT_EQ(toHex(0), "00");
    EXPECT_EQ(toHex(0xAB), "ab");
    // Digits are taken in pairs, and an odd last one stands alone: 0a, Ff, 1 give 10, 255, 1.
    EXPECT_EQ(hexDecode("0aFf1"), (std::vector<uint8_t>{10, 255, 1}));
    // Characters that are not hex digits count as zero instead of failing.
    EXPECT_EQ(hexDecode("zz"), (std::vector<uint8_t>{0}));
    EXPECT_EQ(percentEncode("a b/\xc3\xa9"), "a%20b%2f%c3%a9");
    EXPECT_EQ(percentEncode("-._~Az09"), "-._~Az09");
    // The length is given because the text holds a zero byte, which would otherwise end it.
    EXPECT_EQ(percentEncode(std::string("\xff\x00", 2)), "%ff%00");
}

TEST(StringUtils, Base64) {
    struct Case {
        std::string bytes;
        int flags;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"abc", 0, "YWJj"},
        {"ab", 0, "YWI="},
        {"ab", Base64NoPadding, "YWI"},
        {"a", 0, "YQ=="},
        {"", 0, ""},
        {"\xfb\xff", 0, "+/8="},
        {"\xfb\xff", Base64UrlSafe | Base64NoPadding, "-_8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes, c.flags), c.text) << c.text;
        // Only the alphabet flag is passed on; the decoder needs no word about padding.
        EXPECT_EQ(base64Decode(c.text, c.flags & Base64UrlSafe), c.bytes) << c.text;
    }
    EXPECT_EQ(base64Decode("YWI"), "ab");
    // Decoding stops at the first "=". A lone character, as in the next check, carries 6 bits, too
    // few for a byte.
    EXPECT_EQ(base64Decode("YWI===junk"), "ab");
    EXPECT_EQ(base64Decode("Y"), "");
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    // 256 bytes are 85 groups of three and one byte over, so every byte value and an incomplete
    // last group are covered.
    EXPECT_EQ(base64Decode(base64Encode(all, 3), 1), all);
}

TEST(StringUtils, ExecutablePathNamesThisProgram) {
    const std::string path = getExecutablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // Tied to the name of the test binary: renaming the build target breaks this check.
    EXPECT_EQ(fileNameOf(path), "foundation_strings_tests");
}

} // namespace
