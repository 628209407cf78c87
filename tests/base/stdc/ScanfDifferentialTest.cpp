// The scan engine against glibc's sscanf over a table of formats and inputs. Every destination is a
// zeroed buffer; both must return the same count and leave the same bytes.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/stdc/StdCScanf.h"

namespace {

// Runs each format and input through both std::sscanf and this engine's Sscanf and compares the
// results. Each side stores into its own zeroed Buffers, so comparing the whole block also reveals
// writes outside the expected field. The tests fill a Checker through table, which calls run for
// every pair of format and input. At the end they require a minimum number of cases, so that a
// shrunken table is noticed, and no failures.
struct Buffers {
    // Four destinations are passed whatever the format says; the tables use at most three of them.
    // 80 bytes hold the widest stored field, %79s, with its terminator.
    unsigned char b[4][80];
};

struct Checker {
    int cases = 0;
    int failures = 0;

    // One comparison. The format must be one that both engines read alike, apart from the -1
    // handled below, and each stored field has to fit its destination.
    void run(const char* format, const std::string& input) {
        ++cases;
        Buffers expected{};
        Buffers actual{};
        // A format with fewer conversions ignores the surplus arguments, so one call serves the
        // whole table.
        const int expectedResult =
            std::sscanf(input.c_str(), format, expected.b[0], expected.b[1], expected.b[2], expected.b[3]);
        const int actualResult =
            Vey::StdC::Sscanf(input.c_str(), format, actual.b[0], actual.b[1], actual.b[2], actual.b[3]);
        // glibc answers -1 when the input ends before the first conversion; this engine answers 0.
        const int wanted = expectedResult == -1 ? 0 : expectedResult;
        const bool ok = wanted == actualResult && std::memcmp(&expected, &actual, sizeof(Buffers)) == 0;
        // The order matters: failures grows only when the case is not ok. Beyond 30 the count goes
        // on but no more messages are added.
        if (!ok && ++failures <= 30) {
            std::string diff;
            for (int i = 0; i < 4; ++i) {
                if (std::memcmp(expected.b[i], actual.b[i], sizeof(expected.b[i])) != 0) {
                    char line[64];
                    // Only the first four bytes are shown, so two destinations that differ further
                    // on print the same digits here.
                    std::snprintf(line, sizeof(line),
                                  " dest %d differs (%02x%02x%02x%02x vs %02x%02x%02x%02x)", i,
                                  expected.b[i][0], expected.b[i][1], expected.b[i][2], expected.b[i][3],
                                  actual.b[i][0], actual.b[i][1], actual.b[i][2], actual.b[i][3]);
                    diff += line;
                }
            }
            ADD_FAILURE() << "format \"" << format << "\" input \"" << input << "\": glibc " << expectedResult
                          << ", ours " << actualResult << diff;
        }
    }

    // Every format meets every input, including those that do not suit it, which covers early
    // stops and partial matches.
    void table(const std::vector<const char*>& formats, const std::vector<std::string>& inputs) {
        for (const char* format : formats) {
            for (const auto& input : inputs) {
                run(format, input);
            }
        }
    }
};

TEST(ScanfDifferential, Integers) {
    Checker check;
    check.table({"%d",    "%i",   "%u",     "%x",    "%X",   "%o",          "%hhd",   "%hd",     "%hhu",
                 "%hu",   "%lld", "%llx",   "%lli",  "%jd",  "%zu",         "%td",    "%1d",     "%2d",
                 "%4x",   "%5i",  "%*d %d", "%d %d", "%d%n", "%d %*x %i%n", "%hhn%d", "%lln %d", "%x %x",
                 "%d,%d", "a%db", " %d",    "%d ",   "%d%%", "%d %% %d"},
                {"0",        "1",          "-1",          "+42",        "  7",        "\t\n 99 100",
                 "42abc",    "2147483647", "-2147483648", "4294967295", "4294967297", "0x1f",
                 "0X1F",     "-0x10",      "1f 20",       "010",        "08",         "0",
                 "077 0x7f", "abc",        "+",           "-",          "- 5",        "12,34",
                 "a5b",      "5 % 6",      "7%",          "ff 10 20",   "1 2 3 4",    "",
                 "   ",      "\xa0",       "123456789012"});
    // Values at the 64-bit limits, in the bases where they stay inside 64 bits (glibc saturates
    // beyond, this engine wraps).
    check.table({"%llu", "%d", "%u", "%hhu"},
                {"18446744073709551615", "-9223372036854775808", "9223372036854775807", "-1"});
    check.table({"%llx", "%llX"}, {"0xffffffffffffffff", "ffffffffffffffff", "-0x8000000000000000"});
    // The first table alone gives 33 formats times 33 inputs, 1089 cases.
    EXPECT_GT(check.cases, 1000);
    EXPECT_EQ(check.failures, 0);
}

TEST(ScanfDifferential, Floats) {
    Checker check;
    // Because bytes are compared, a value must match in its last bit, and so must the sign of -0
    // and the bits of a NaN. The inputs hold no hexadecimal floats: this engine stops at the 'x',
    // where the C library reads on.
    check.table(
        {"%f", "%lf", "%e", "%le", "%g", "%lg", "%E", "%G", "%F", "%a", "%lf %lf", "%lf%n", "%*f %lf"},
        {"0",
         "-0",
         "1",
         "-1",
         "3.14",
         "0.3",
         "0.1",
         "1e10",
         "1E10",
         "1.5e-3",
         "1.5e+3",
         "123456.789",
         ".5",
         "5.",
         "-.25",
         "1e400",
         "-1e400",
         "1e-400",
         "inf",
         "-inf",
         "INF",
         "Infinity",
         "infinityx",
         "nan",
         "NaN",
         "abc",
         ".",
         "-",
         "  2.5",
         "1.0e+5x",
         "0.000001",
         "0.0000001234",
         "12345678901234567890",
         "1.7976931348623157e308",
         "2.2250738585072014e-308",
         "4.9406564584124654e-300",
         "6.02214076e23",
         "100000000000",
         "99999999999.5",
         "1.25 2.5",
         "007.5",
         "0.000",
         "1e5 2e-5"});
    // A width that cuts a field in its exponent fails it here; glibc reads the part before the 'e'.
    check.table({"%3lf", "%5f", "%2lf%lf", "%4e"}, {"1.25", "-0.5", "12345", "inf", "nan", ".5", "7"});
    EXPECT_GT(check.cases, 500);
    EXPECT_EQ(check.failures, 0);
}

TEST(ScanfDifferential, TextAndLiterals) {
    Checker check;
    // Each stored %s and set field has a width, because this engine refuses one without. In the
    // sets, a ']' right after '[' or '^' is a member, and a '-' at either end stands for itself.
    check.table({"%5s",
                 "%79s",
                 "%3s%3s",
                 "%10s %3s",
                 "%*s %5s",
                 "%10[a-z]",
                 "%10[^,],%10[^,]",
                 "%10[]a]",
                 "%10[^]]",
                 "%10[^)]",
                 "%10[a-]",
                 "%10[-a]",
                 "%c",
                 "%3c",
                 "%c%c",
                 " %c",
                 "%2c%n",
                 "%*c%c",
                 " for %*[^(](%n%*[^)]%n%c",
                 "%10[^\n]\n%n",
                 "%*[^:]:%5s",
                 "%% %5s",
                 "x%5sy"},
                {"hello world", "abc,def", "]a]b", "x)y", ")x", "  lead", "a-b-c", "", " ", "ab", "a\tb\nc",
                 "for main(int) x", " for f(a)\n", "key:value", "%  v", "xabcy", "\xc3\xa9t\xc3\xa9",
                 "0123456789abcdef"});
    EXPECT_GT(check.cases, 300);
    EXPECT_EQ(check.failures, 0);
}

TEST(ScanfDifferential, SuppressedFieldsWithAWidthAndNanPayloads) {
    Checker check;
    // A suppressed field skips at most its width: %*2d on 123456 drops 12 and leaves 3456 for
    // %15s. After a NaN the parenthesis is not consumed, so for nan(123abc) the following %15s
    // receives "(123abc)".
    check.table({"%*2d%15s", "%*2048s%9s%9s", "%*3s%5s", "%*1c%5s", "%*2c%5s", "%*5[a-z]%5s", "%*2x%d",
                 "%*3lf%5s", "%*2i %d", "%f%15s", "%lf%15s", "%lf%n"},
                {"123456", "abc def ghi", "ff 12", "1.2345 x", "nan(123abc)", "nan()x", "nan(a_b)z",
                 "nan(a b)", "nan(", "nan(abc", "-nan(1)z", "NAN(Q)"});
    EXPECT_GT(check.cases, 100);
    EXPECT_EQ(check.failures, 0);
}

} // namespace
