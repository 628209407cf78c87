// The printf engine against glibc's snprintf over generated formats and values, in both widths.

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "base/stdc/StdCPrintf.h"

namespace {

using Vey::StdC::Snprintf;

// Each byte becomes one code unit, which is right for the ASCII text used here. Going through
// unsigned char keeps high bytes from being sign-extended.
std::u16string widen(const std::string& text) {
    std::u16string out;
    for (unsigned char c : text) {
        out.push_back(c);
    }
    return out;
}

// Units outside ASCII turn into '?', so a stray one causes a mismatch instead of being cut down to
// a byte that happens to fit.
std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// String arguments go to the 16-bit engine as 16-bit text.
template <typename T>
T wideArgument(T value, std::deque<std::u16string>&) {
    return value;
}
// A deque does not move its elements when it grows at the end, so pointers returned earlier stay
// valid. A vector could move short strings, whose text lies inside the object. This overload is
// preferred to the template for const char* arguments.
const char16_t* wideArgument(const char* text, std::deque<std::u16string>& store) {
    store.push_back(widen(text));
    return store.back().c_str();
}

// Runs one format through glibc and through both widths of the engine, and counts the mismatches.
// A test makes many runs on one object and checks the total once at the end.
struct Checker {
    int cases = 0;
    int failures = 0;

    template <typename... Args>
    void run(const std::string& format, Args... args) {
        ++cases;
        char expected[512];
        // The glibc result is the reference. The longest output, DBL_MAX with 60 decimals, is
        // about 370 characters, so 512 is enough for whole texts to be compared.
        const int expectedLength = std::snprintf(expected, sizeof(expected), format.c_str(), args...);
        char actual[512];
        const int actualLength = Snprintf(actual, sizeof(actual), format.c_str(), args...);
        std::u16string wideFormat = widen(format);
        char16_t wide[512];
        std::deque<std::u16string> store;
        // The store has to live until the call returns, since the converted string arguments point
        // into it.
        const int wideLength = Snprintf(wide, 512, wideFormat.c_str(), wideArgument(args, store)...);
        // A cut in the middle of the text keeps the same prefix.
        const int half = expectedLength / 2 + 1;
        char cut[512];
        // A size of half leaves room for expectedLength / 2 characters and the terminator: for a
        // length of 7, half is 4 and three characters remain. The result must still be the full 7.
        // For empty output only the terminator is written.
        const int cutLength = Snprintf(cut, static_cast<size_t>(half), format.c_str(), args...);
        const bool ok = expectedLength == actualLength && std::string(expected) == actual &&
                        wideLength == expectedLength && narrow(wide) == expected &&
                        cutLength == expectedLength &&
                        std::string(expected, static_cast<size_t>(half - 1)) == cut;
        // Every mismatch is counted, but only the first 20 are printed, so a broad failure does
        // not flood the log.
        if (!ok && ++failures <= 20) {
            ADD_FAILURE() << "format \"" << format << "\": glibc \"" << expected << "\" (" << expectedLength
                          << "), ours \"" << actual << "\" (" << actualLength << "), 16-bit \""
                          << narrow(wide) << "\", cut \"" << cut << "\"";
        }
    }
};

// Includes pairs in which one flag overrides the other, such as '-' over '0' and '+' over a space.
const char* const kFlagSets[] = {"",   "-",  "+",  " ",  "#",  "0",   "-+", "+ ",
                                 "#0", "-#", "+0", " 0", "-0", "+#0", "- #"};
const char* const kWidths[] = {"", "1", "6", "23"};
// A lone "." means precision 0, just as ".0" does, while the empty entry leaves the default in
// force.
const char* const kPrecisions[] = {"", ".", ".0", ".1", ".4", ".19"};

// Combines 15 flag sets, 4 widths and 6 precisions into 360 formats for one conversion. The angle
// brackets make padding at either end visible in a failure message.
std::vector<std::string> specs(const std::string& modifier, char conversion) {
    std::vector<std::string> out;
    for (const char* flags : kFlagSets) {
        for (const char* width : kWidths) {
            for (const char* precision : kPrecisions) {
                out.push_back(std::string("<%") + flags + width + precision + modifier + conversion + ">");
            }
        }
    }
    return out;
}

bool hasFlag(const std::string& spec, char flag) {
    // Flags sit right after the '%'.
    for (size_t i = spec.find('%') + 1; i < spec.size(); ++i) {
        const char c = spec[i];
        if (c == flag) {
            return true;
        }
        // Stops at the first character that is no flag, so a '0' inside a width or precision is
        // not taken for one.
        if (c != '-' && c != '+' && c != ' ' && c != '#' && c != '0') {
            break;
        }
    }
    return false;
}

TEST(PrintfDifferential, SignedIntegers) {
    // Includes the limits of char, short and int, where narrowing and sign handling change.
    const long long values[] = {0,         1,        -1,       7,       -7,         42,
                                -42,       99,       100,      1234567, -987654321, SCHAR_MIN,
                                SCHAR_MAX, SHRT_MIN, SHRT_MAX, INT_MIN, INT_MAX,    0x12345678};
    const long long wideValues[] = {LLONG_MIN, LLONG_MAX, -4294967296LL, 4294967296LL, 1000000000000LL};
    Checker check;
    for (char conversion : {'d', 'i'}) {
        for (const auto& spec : specs("", conversion)) {
            for (long long v : values) {
                // Under '#' a zero keeps its digit even with precision 0, unlike glibc.
                if (v == 0 && hasFlag(spec, '#')) {
                    continue;
                }
                check.run(spec, static_cast<int>(v));
            }
        }
        for (const char* modifier : {"hh", "h"}) {
            for (const auto& spec : specs(modifier, conversion)) {
                for (long long v : values) {
                    // Works out what the conversion will see after narrowing, since the skip
                    // depends on that value. SHRT_MIN has a zero low byte, so it prints as 0 under
                    // "hh" although v is not zero. For "h", modifier[1] is the terminator.
                    const long long narrowed = modifier[1] == 'h' ? (v & 0xFF) : (v & 0xFFFF);
                    if (narrowed == 0 && hasFlag(spec, '#')) {
                        continue;
                    }
                    check.run(spec, static_cast<int>(v));
                }
            }
        }
        for (const char* modifier : {"ll", "j"}) {
            for (const auto& spec : specs(modifier, conversion)) {
                for (long long v : values) {
                    if (v == 0 && hasFlag(spec, '#')) {
                        continue;
                    }
                    // Passed as long long, because these modifiers make the engine fetch a 64-bit
                    // argument.
                    check.run(spec, v);
                }
                for (long long v : wideValues) {
                    check.run(spec, v);
                }
            }
        }
    }
    EXPECT_EQ(check.failures, 0) << "of " << check.cases;
}

TEST(PrintfDifferential, UnsignedIntegers) {
    const unsigned long long values[] = {
        0, 1, 7, 8, 15, 16, 255, 256, 4095, 65535, 65536, 0x7FFFFFFF, 0x80000000u, UINT_MAX, 0xDEADBEEF};
    const unsigned long long wideValues[] = {ULLONG_MAX, 0x8000000000000000ull, 0x123456789ABCDEFull};
    Checker check;
    for (char conversion : {'u', 'o', 'x', 'X'}) {
        for (const char* modifier : {"", "hh", "h", "ll", "z"}) {
            // "z" is grouped with "ll" because size_t is taken to be 64 bits wide here.
            const bool wide = modifier[0] == 'l' || modifier[0] == 'z';
            for (const auto& spec : specs(modifier, conversion)) {
                for (unsigned long long v : values) {
                    // Under '#' a zero keeps "0x" and its digit, unlike glibc.
                    const unsigned long long narrowed = wide ? v
                                                        : modifier[0] == 'h' && modifier[1] == 'h'
                                                            ? (v & 0xFF)
                                                        : modifier[0] == 'h' ? (v & 0xFFFF)
                                                                             : (v & 0xFFFFFFFF);
                    // The narrowed value decides: 256 is zero under "hh" and 65536 is zero under
                    // "h". Octal is not skipped, as both sides agree on a zero there.
                    if (narrowed == 0 && conversion != 'o' && hasFlag(spec, '#')) {
                        continue;
                    }
                    if (wide) {
                        check.run(spec, v);
                    } else {
                        // The values all fit in 32 bits, so the cast loses nothing and matches the
                        // type these modifiers fetch.
                        check.run(spec, static_cast<unsigned>(v));
                    }
                }
                if (wide) {
                    // These need more than 32 bits, so they run only with the modifiers that read
                    // 64.
                    for (unsigned long long v : wideValues) {
                        check.run(spec, v);
                    }
                }
            }
        }
    }
    EXPECT_EQ(check.failures, 0) << "of " << check.cases;
}

TEST(PrintfDifferential, CharactersAndStrings) {
    Checker check;
    for (const auto& spec : specs("", 'c')) {
        // A '%' given as an argument must come out as itself and not start a conversion.
        for (int c : {'a', 'Z', ' ', '%'}) {
            check.run(spec, c);
        }
    }
    // The text "%d%s" must be copied and not parsed again. Precision limits how much is taken:
    // ".4" turns "hello" into "hell".
    const char* const texts[] = {"", "a", "hello", "a longer text with spaces", "%d%s"};
    for (const auto& spec : specs("", 's')) {
        for (const char* text : texts) {
            check.run(spec, text);
        }
    }
    // No arguments are passed. Each pair yields one percent sign, giving "<%|%%>".
    check.run("<%%|%%%%>");
    EXPECT_EQ(check.failures, 0) << "of " << check.cases;
}

TEST(PrintfDifferential, FloatingPoint) {
    // Halves such as 0.5, 1.5 and 2.5 are exact in binary, so they test rounding of ties: 2.5 with
    // precision 0 gives "2". 9.9999 with precision 1 carries into a new digit and gives "10.0".
    // Both signs of zero, infinity and NaN are present, as are the largest and smallest doubles.
    const double values[] = {
        0.0,          -0.0,         1.0,        -1.0,       0.5,  1.5,       2.5,       -2.5,
        0.125,        0.375,        9.5,        99.5,       0.05, 0.15,      0.25,      9.9999,
        99999.95,     0.0001,       0.00001234, 123456.789, 1e15, 1e16,      1e17,      123456789012345678.0,
        1e22,         1e100,        -1e-100,    M_PI,       -M_E, 1.0 / 3.0, 2.0 / 3.0, DBL_MAX,
        DBL_MIN,      DBL_TRUE_MIN, 4.35,       1e-5,       5e-5, HUGE_VAL,  -HUGE_VAL, std::nan(""),
        -std::nan("")};
    Checker check;
    for (char conversion : {'e', 'E', 'f', 'F', 'g', 'G'}) {
        for (const auto& spec : specs("", conversion)) {
            for (double v : values) {
                check.run(spec, v);
            }
        }
    }
    // Long precisions and exact digits.
    for (const char* format : {"%.30f", "%.40e", "%.25g", "%#.25g", "%.60f", "%.0f", "%#.0e", "%#.0f"}) {
        // Most of these precisions go beyond the 17 digits that identify a double, so the exact
        // binary value has to be expanded. With "%.30f", 0.15 prints as
        // 0.149999999999999994448884876874.
        for (double v : values) {
            check.run(format, v);
        }
    }
    EXPECT_EQ(check.failures, 0) << "of " << check.cases;
}

TEST(PrintfDifferential, StarWidthAndPrecision) {
    Checker check;
    // A negative width passed through '*' means left alignment within its absolute value, so -30
    // pads on the right up to 30 characters.
    for (int width : {-30, -5, -1, 0, 1, 5, 30}) {
        for (int precision : {0, 1, 3, 12}) {
            check.run("[%*.*d]", width, precision, -1234);
            check.run("[%*.*x]", width, precision, 0xBEEFu);
            check.run("[%*.*s]", width, precision, "string");
            check.run("[%*.*f]", width, precision, -3.25);
            // Four arguments are taken in order, a width before each value. Width 5 gives "[7
            // |-0007]", with the zeros after the sign. A negative width overrides the '0' flag.
            check.run("[%-*d|%0*d]", width, 7, width, -7);
        }
    }
    EXPECT_EQ(check.failures, 0) << "of " << check.cases;
}

TEST(PrintfDifferential, MixedLiteralText) {
    Checker check;
    check.run("plain text without conversions");
    check.run("%s/%s/", "a", "b");
    check.run("%s:%d", "host", 8080);
    check.run("%d.%d.%d.%d.%d", 1, 2, 3, 4, 5);
    check.run("%lld", -9000000000LL);
    // Mixes a 64-bit and a 32-bit argument, so a fetch of the wrong size would spoil the second
    // number. The expected text is "000000001234abcd000000fe".
    check.run("%016llx%08x", 0x1234ABCDull, 0xFEu);
    check.run("0x%016llx \"%s\":0x%04x:0x%08x", 0xABCull, "name", 0x12u, 0x3456u);
    check.run("%c%02x", 'k', 0x7u);
    check.run("%-48s|", "left");
    EXPECT_EQ(check.failures, 0) << "of " << check.cases;
}

} // namespace
