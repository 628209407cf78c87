// The scan engine's own rules (where it departs from glibc on purpose), wide fields, the reader
// contract and the text-to-integer functions.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/stdc/StdCScanf.h"
#include "base/stdc/StdCStrto.h"

namespace {

using Vey::StdC::Sscanf;

// Checks the scan engine through Sscanf by its returned count, the stored values and the point
// where it stopped, which %n or a trailing %c reveals. Destinations are often preset to a marker
// value, so that a field that must not be stored can be seen to have left them alone. ScanfCore is
// called once with a reader of the test's own, to tell a read error from a plain end of input. The
// last test runs one table through StrtoU64 and StrtoI32 and checks value, errno and end pointer.
TEST(Scanf, MapFileFormats) {
    uint64_t address = 0;
    uint32_t value = 0;
    EXPECT_EQ(Sscanf("1f 20", "%I64x %x", &address, &value), 2);
    EXPECT_EQ(address, 0x1Fu);
    EXPECT_EQ(value, 0x20u);

    // Suppressed fields consume without counting.
    EXPECT_EQ(Sscanf("0001:0002 _main 00401000", "%*x:%*x %*s %I64x", &address), 1);
    EXPECT_EQ(address, 0x401000u);

    uint32_t section = 0, offset = 0;
    // One more than the 32 of %32s, for the terminator.
    char name[33] = {};
    EXPECT_EQ(
        Sscanf("0001:00000010 00401010H .text CODE", "%x:%x %xH %*s %32s", &section, &offset, &value, name),
        4);
    EXPECT_EQ(section, 1u);
    EXPECT_EQ(offset, 0x10u);
    EXPECT_EQ(value, 0x401010u);
    EXPECT_STREQ(name, "CODE");

    // The set field stops before ')'; %n counts skipped white space too.
    int32_t open = 0, close = 0;
    char last = 0;
    // The result is 1 because suppressed fields and %n are not counted; only the %c is.
    EXPECT_EQ(Sscanf(" for main(int argc))", " for %*[^(](%n%*[^)]%n%c\n", &open, &close, &last), 1);
    EXPECT_EQ(open, 10);
    EXPECT_EQ(close, 18);
    EXPECT_EQ(last, ')');
    // A field that starts with ')' assigns nothing and stops.
    open = close = -1;
    // The set matches no character before the ')', which fails the field even though it is
    // suppressed. The second %n is never reached, so close keeps its -1.
    EXPECT_EQ(Sscanf(" for f()", " for %*[^(](%n%*[^)]%n%c\n", &open, &close, &last), 0);
    EXPECT_EQ(open, 7);
    EXPECT_EQ(close, -1);
}

TEST(Scanf, LongTextFieldStopsAtItsWidth) {
    std::string input(3000, 'a');
    // This space lies beyond the width, so the first scan ends at 2048 characters; the tab placed
    // at 100 later ends the second one earlier.
    input[2500] = ' ';
    std::string buffer(2049, '\x7f');
    EXPECT_EQ(Sscanf(input.c_str(), "%2048s", buffer.data()), 1);
    EXPECT_EQ(std::string(buffer.c_str()), std::string(2048, 'a'));
    input[100] = '\t';
    EXPECT_EQ(Sscanf(input.c_str(), "%2048s", buffer.data()), 1);
    EXPECT_EQ(std::string(buffer.c_str()), std::string(100, 'a'));
}

TEST(Scanf, TextFieldWithoutWidthIsRefused) {
    char buffer[8] = "keep";
    int32_t n = -1;
    // The scan stops at the refused field: the buffer keeps its text, and the %n behind it does
    // not run.
    EXPECT_EQ(Sscanf("much longer than eight", "%s%n", buffer, &n), 0);
    EXPECT_EQ(Sscanf("abc", "%[a-z]", buffer), 0);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(n, -1);
    // Suppressed fields store nothing and need no width.
    EXPECT_EQ(Sscanf("skipped 5", "%*s %d", &n), 1);
    EXPECT_EQ(n, 5);
}

TEST(Scanf, Numbers) {
    int32_t v = 0;
    // 4294967297 is 2^32 + 1, and only the low 32 bits are stored.
    EXPECT_EQ(Sscanf("4294967297", "%d", &v), 1);
    EXPECT_EQ(v, 1);
    // A prefix without a digit after it is no number, so the field fails.
    EXPECT_EQ(Sscanf("0x", "%x", &v), 0);
    EXPECT_EQ(Sscanf("010", "%i", &v), 1);
    EXPECT_EQ(v, 8);
    EXPECT_EQ(Sscanf("0x10", "%i", &v), 1);
    EXPECT_EQ(v, 16);
    EXPECT_EQ(Sscanf("-101", "%b", &v), 1);
    EXPECT_EQ(v, -5);
    // Beyond 64 bits the value wraps.
    uint64_t wide = 0;
    // 2^64 + 1 leaves 1.
    EXPECT_EQ(Sscanf("18446744073709551617", "%I64u", &wide), 1);
    EXPECT_EQ(wide, 1u);
    uint64_t pointer = 0;
    EXPECT_EQ(Sscanf("7ffdeadbeef0", "%p", &pointer), 1);
    EXPECT_EQ(pointer, 0x7ffdeadbeef0u);
    uint8_t small = 0;
    int32_t after = 0;
    // 300 is 256 + 44, and the one-byte destination keeps 44.
    EXPECT_EQ(Sscanf("300 1", "%I8u %d", &small, &after), 2);
    EXPECT_EQ(small, 44);
    EXPECT_EQ(after, 1);

    float f = 0;
    // Overflow is not a failed match: the field counts and stores an infinity.
    EXPECT_EQ(Sscanf("1e400", "%f", &f), 1);
    EXPECT_TRUE(std::isinf(f));
    double d = 1;
    char rest = 0;
    // Hexadecimal floats are not read. The number is the leading 0, and the 'x' is left for %c.
    EXPECT_EQ(Sscanf("0x1p3", "%lf%c", &d, &rest), 2);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(rest, 'x');
    // As in the C library, a NaN's "(...)" is not part of the number.
    EXPECT_EQ(Sscanf("nan(payload9)z", "%lf%c", &d, &rest), 2);
    EXPECT_TRUE(std::isnan(d));
    EXPECT_EQ(rest, '(');
    EXPECT_EQ(Sscanf("1e", "%lf", &d), 0);
    EXPECT_EQ(Sscanf("1e+", "%lf", &d), 0);
    // Values near the limits of a double keep their digits.
    EXPECT_EQ(Sscanf("0.001e309", "%lf", &d), 1);
    EXPECT_EQ(d, 1e306);
    EXPECT_EQ(Sscanf("5e-324", "%lf", &d), 1);
    EXPECT_EQ(d, 5e-324);
    EXPECT_EQ(Sscanf("0.30000000000000000000000000001", "%lf", &d), 1);
    EXPECT_EQ(d, 0.3);
    EXPECT_EQ(Sscanf("-0", "%lf", &d), 1);
    // -0 compares equal to 0, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(d));
}

TEST(Scanf, InvalidSpecificationsStop) {
    int32_t a = 7;
    // Unsupported pairs of size and conversion, an unclosed set and a lone '%'. Each must stop the
    // scan before anything is stored, so a keeps its 7.
    for (const char* format : {"%Ld", "%I7d", "%hf", "%llc", "%q", "%10[abc", "%", "%jS"}) {
        EXPECT_EQ(Sscanf("123", format, &a), 0) << format;
    }
    EXPECT_EQ(a, 7);
    // A suppressed field with a width is valid: it skips that much.
    EXPECT_EQ(Sscanf("12345 6", "%*2d%d", &a), 1);
    EXPECT_EQ(a, 345);
    char out[8] = {};
    EXPECT_EQ(Sscanf("x-y", "%7[x-]", out), 1);
    EXPECT_STREQ(out, "x-");
    EXPECT_EQ(Sscanf("]]x", "%7[]]", out), 1);
    EXPECT_STREQ(out, "]]");
}

TEST(Scanf, WideFields) {
    char16_t text16[8] = {};
    // The width counts 16-bit units, not input bytes: the five bytes of the word give three units.
    EXPECT_EQ(Sscanf("\xc3\xa9t\xc3\xa9 x", "%7ls", text16), 1);
    EXPECT_EQ(std::u16string(text16), u"\u00e9t\u00e9");
    char32_t text32[8] = {};
    EXPECT_EQ(Sscanf("\xf0\x9f\x98\x80!", "%7I32[^!]", text32), 1);
    EXPECT_EQ(std::u32string(text32), U"\U0001F600");
    // Above U+FFFF a 16-bit field takes a surrogate pair, which must fit the width.
    EXPECT_EQ(Sscanf("\xf0\x9f\x98\x80", "%2S", text16), 1);
    EXPECT_EQ(std::u16string(text16), u"\U0001F600");
    // The 'a' takes one of the two units, and the pair needs both. It is left out whole instead of
    // being split, and the field still counts.
    EXPECT_EQ(Sscanf("a\xf0\x9f\x98\x80", "%2S", text16), 1);
    EXPECT_EQ(std::u16string(text16), u"a");
    // Invalid UTF-8 in a wide field fails the whole scan.
    int32_t n = 0;
    // The result is -1 although %d had already matched. Here a lead byte lacks its continuation;
    // the next inputs are a sequence cut by the end and an overlong form.
    EXPECT_EQ(Sscanf("5 \xc3(", "%d %7ls", &n, text16), -1);
    EXPECT_EQ(Sscanf("\xe2\x82", "%7S", text16), -1);
    EXPECT_EQ(Sscanf("\xc0\xaf", "%7S", text16), -1);
    // Characters are stored without decoding.
    char16_t chars[3] = {};
    // Each input byte fills one unit and no terminator is added, so three units are enough.
    EXPECT_EQ(Sscanf("\xc3\xa9z", "%3C", chars), 1);
    EXPECT_EQ(chars[0], 0xC3);
    EXPECT_EQ(chars[1], 0xA9);
    EXPECT_EQ(chars[2], u'z');
}

// A reader that reports a read error.
int32_t failingReader(Vey::StdC::ReadRequest request, int32_t, void*) {
    switch (request) {
    case Vey::StdC::ReadRequest::kNext:
        return -1;
    case Vey::StdC::ReadRequest::kReadError:
        return 1;
    default:
        return 0;
    }
}

int32_t scanWith(Vey::StdC::ReadFunction reader, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int32_t result = Vey::StdC::ScanfCore(reader, nullptr, format, arguments);
    va_end(arguments);
    return result;
}

TEST(Scanf, ReadErrorGivesMinusOne) {
    int32_t v = 0;
    EXPECT_EQ(scanWith(failingReader, "%d", &v), -1);
    // The same lack of input without an error gives 0.
    EXPECT_EQ(Sscanf("", "%d", &v), 0);
}

TEST(Strto, Limits) {
    using Vey::StdC::StrtoI32;
    using Vey::StdC::StrtoU64;
    // One text for both functions. The two Range flags say whether ERANGE is expected, and used is
    // how far the end pointer moves, white space and sign included.
    struct Case {
        const char* text;
        int base;
        uint64_t u64;
        bool u64Range;
        int32_t i32;
        bool i32Range;
        int used;
    };
    // A minus wraps the unsigned result without a range error, while the 32-bit one clamps:
    // -3000000000 gives 2^64 - 3000000000 and INT32_MIN. Overflowing digits are still consumed,
    // all 18 in the first row. Without digits, or with a base of 1 or 37, the end stays at the
    // start.
    const Case cases[] = {
        {"ffffffffffffffffff", 16, UINT64_MAX, true, INT32_MAX, true, 18},
        {"3000000000", 10, 3000000000u, false, INT32_MAX, true, 10},
        {"-3000000000", 10, uint64_t(0) - 3000000000u, false, INT32_MIN, true, 11},
        {"  -1", 10, UINT64_MAX, false, -1, false, 4},
        {"xyz", 10, 0, false, 0, false, 0},
        {"0x1F", 0, 31, false, 31, false, 4},
        {"0x1F", 16, 31, false, 31, false, 4},
        {"017", 0, 15, false, 15, false, 3},
        {"z", 36, 35, false, 35, false, 1},
        {"12", 1, 0, false, 0, false, 0},
        {"12", 37, 0, false, 0, false, 0},
        {"-9223372036854775809", 10, uint64_t(0) - 9223372036854775809u, false, INT32_MIN, true, 20},
        {"2147483647", 10, 2147483647u, false, INT32_MAX, false, 10},
        {"-2147483648 ", 10, uint64_t(0) - 2147483648u, false, INT32_MIN, false, 11},
        {"+", 10, 0, false, 0, false, 0},
    };
    for (const Case& c : cases) {
        char* end = nullptr;
        // Cleared before each call, since an ERANGE left by an earlier one would be taken for this
        // result.
        errno = 0;
        EXPECT_EQ(StrtoU64(c.text, &end, c.base), c.u64) << c.text;
        EXPECT_EQ(errno == ERANGE, c.u64Range) << c.text;
        EXPECT_EQ(end - c.text, c.used) << c.text;
        errno = 0;
        // Reset so that the second function has to set the end pointer itself.
        end = nullptr;
        EXPECT_EQ(StrtoI32(c.text, &end, c.base), c.i32) << c.text;
        EXPECT_EQ(errno == ERANGE, c.i32Range) << c.text;
        EXPECT_EQ(end - c.text, c.used) << c.text;
    }
}

} // namespace
