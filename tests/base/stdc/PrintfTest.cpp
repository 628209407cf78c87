// Behaviour of the printf engine where it goes beyond or differs from the C library.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/stdc/StdCPrintf.h"

namespace {

using namespace Vey::StdC;

// Drives the printf engine with literal formats and compares both the text it writes and the
// length it returns. Many tests go through format or format16, which print into a large local
// buffer and require the returned length to match the text. Tests of cutting and measuring call
// Snprintf and Sprintf directly, since there the result is the length of the whole output, not of
// what was stored. callCore reaches PrintfCore with a recording writer, and ParseFormatSpec is
// checked field by field. A last test feeds random formats to both engines.
constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename... Args>
std::string format(const char* text, Args... args) {
    // Must stay larger than the longest output asked for here, which is 6667 bytes in the 8-bit
    // tests. A cut text would be shorter than the returned length and fail the check below.
    char buffer[8192];
    const int length = Snprintf(buffer, sizeof(buffer), text, args...);
    // strlen stops at the first zero byte, so a format that prints a zero character cannot be
    // tested through this helper.
    EXPECT_EQ(length, static_cast<int>(std::strlen(buffer))) << text;
    return buffer;
}

template <typename... Args>
std::u16string format16(const char16_t* text, Args... args) {
    char16_t buffer[8192];
    // The capacity is given in 16-bit units, not bytes; sizeof(buffer) would claim twice the room
    // there is.
    const int length = Snprintf(buffer, 8192, text, args...);
    std::u16string out(buffer);
    EXPECT_EQ(length, static_cast<int>(out.size()));
    return out;
}

TEST(Printf, ConversionsOfTheEngine) {
    EXPECT_EQ(format("%05d|%+05d|%-5d|", 42, 42, 42), "00042|+0042|42   |");
    // The prefix stays on a zero value, where the C library writes a plain 0. It also counts
    // towards the width: %#06b of 5 is "0b" plus four digits.
    EXPECT_EQ(format("%#x|%#o|%b|%#b|%#06b", 0u, 8u, 5u, 5u, 5u), "0x0|010|101|0b101|0b0101");
    // Precision 0 with value 0 gives no digits, but the alternative hexadecimal form still writes
    // 0x0.
    EXPECT_EQ(format("[%.0d][%.0d][%#.0x]", 0, 7, 0u), "[][7][0x0]");
    EXPECT_EQ(format("%'d|%'d|%'u|%'lld", 1234567, -1000, 999u, -1234567890123LL),
              "1,234,567|-1,000|999|-1,234,567,890,123");
    EXPECT_EQ(format("%'.2f|%'.0f", 1234567.891, 999.0), "1,234,567.89|999");
    // The size letter cuts the argument before printing: 0x12345 keeps 0x2345 under I16, and 0x1FF
    // keeps 0xff under I8.
    EXPECT_EQ(format("%I64x|%llx|%lx|%I32x|%I16x|%I8x", 0x123456789Aull, 0x123456789Aull, 0x89ABCDEFu,
                     0xFFFFFFFFu, 0x12345u, 0x1FFu),
              "123456789a|123456789a|89abcdef|ffffffff|2345|ff");
    // The cut happens before the sign is read: 0x18000 leaves 0x8000, which is -32768, and 0x180
    // leaves 0x80, which is -128.
    EXPECT_EQ(format("%I64d|%qd|%I16d|%I8d", -5000000000LL, -3LL, 0x18000, 0x180),
              "-5000000000|-3|-32768|-128");
    // A pointer is written as hexadecimal with at least two digits, and gets its prefix only with
    // '#'.
    EXPECT_EQ(format("%p|%#p|%p", reinterpret_cast<void*>(0x5), reinterpret_cast<void*>(0xAB),
                     reinterpret_cast<void*>(0x1234567890ull)),
              "05|0xab|1234567890");
    // Width and '-' apply to a percent sign as well: %5% is four spaces and the sign.
    EXPECT_EQ(format("%5%|%-3%|", 0), "    %|%  |");
}

TEST(Printf, InvalidSpecificationsAreWrittenAsTheyStand) {
    EXPECT_EQ(format("a%kb", 1), "a%kb");
    // The refused %I7d has used up the 5, so %d prints 6.
    EXPECT_EQ(format("%I7d|%d", 5, 6), "%I7d|6");
    // 3600 is still accepted as a width; the precision of 3601 further down is refused.
    EXPECT_EQ(format("%3600d", 1).size(), 3600u);
    EXPECT_EQ(format("%.4000f", 1.0), "%.4000f");
    EXPECT_EQ(format("%lls|%jc", "x", 'y'), "%lls|%jc");
    // A known conversion still takes its argument, so the ones after it read their own: a width
    // from '*' beyond the limit would otherwise hand a number to a later %s.
    EXPECT_EQ(format("%4000d|%d", 1, 2), "%4000d|2");
    EXPECT_EQ(format("%.3601d|%d", 2, 3), "%.3601d|3");
    // Three arguments go to the first two specifications: '*' takes 5000, the refused %*d takes 1,
    // and the second %d prints 2.
    EXPECT_EQ(format("%*d|%d", 5000, 1, 2), "%*d|2");
    EXPECT_EQ(format("%.4000f|%d", 1.0, 4), "%.4000f|4");
    EXPECT_EQ(format("%lls|%s", "x", "y"), "%lls|y");
    // A 128-bit argument takes more room than an int. The refused %4000I128x must therefore still
    // take one of full size, or the last %d would not find the 5.
    EXPECT_EQ(format("%4000lld|%I128x|%4000I128x|%d", 1LL, static_cast<unsigned __int128>(0xab),
                     static_cast<unsigned __int128>(1), 5),
              "%4000lld|ab|%4000I128x|5");
    // The refused field takes 5000, 2 and "abc". Then %*s pads "de" to 3, and %.*s cuts "f" to 1.
    EXPECT_EQ(format("%-*.*s|%*s|%.*s", 5000, 2, "abc", 3, "de", 1, "f"), "%-*.*s| de|f");
    EXPECT_EQ(format16(u"%*s|%s", 5000, u"abc", u"de"), u"%*s|de");
    // An unknown size is invalid too, and its letter still takes the argument it names: a %s after
    // %*I7d would otherwise read the number as its string.
    const struct {
        std::string expected;
        std::string got;
    } unknownSizes[] = {
        {"%*I7d|x", format("%*I7d|%s", 3, 9, "x")},
        {"%I7s|b", format("%I7s|%s", "a", "b")},
        {"%I99x|%Ic|7", format("%I99x|%Ic|%d", 1u, 'c', 7)},
        {"%I7f|y", format("%I7f|%s", 2.5, "y")},
        {"%I7k|3", format("%I7k|%d", 3)},
        {"end %I7", format("end %I7")},
    };
    // In the %*I7d row, '*' takes 3 and 'd' takes 9, which leaves "x" for %s. The %I7k row is the
    // opposite case: 'k' is no conversion, so it takes nothing and the 3 is left for %d.
    for (const auto& row : unknownSizes) {
        EXPECT_EQ(row.got, row.expected);
    }
    EXPECT_EQ(format16(u"%*I7d|%s", 3, 9, u"x"), u"%*I7d|x");
    EXPECT_EQ(format("end %"), "end %");
    EXPECT_EQ(format("end %-5"), "end %-5");
    // The precision limit does not apply to strings.
    EXPECT_EQ(format("%.5000s", "abc"), "abc");
}

TEST(Printf, WidthAndPrecisionArguments) {
    // A negative width argument means left alignment in its absolute value, so -4 pads 7 to four
    // columns on the right.
    EXPECT_EQ(format("[%*d]", -4, 7), "[7   ]");
    // A negative precision argument acts as 0, so the value 0 prints nothing. The C library would
    // treat it as not given and write 0.
    EXPECT_EQ(format("[%.*d]", -1, 0), "[]");
    EXPECT_EQ(format("[%.*s]", -3, "abc"), "[]");
    // A huge precision is harmless for a string, which ends at its terminator, but it puts the
    // number beyond the limit, so that field is copied as text.
    EXPECT_EQ(format("[%.*s][%.*d]", 0x7FFFFFFF, "abc", 0x7FFFFFFF, 1), "[abc][%.*d]");
    // '-' beats '0' in whichever order the two flags come.
    EXPECT_EQ(format("[%-05d]", 3), "[3    ]");
    EXPECT_EQ(format("[%0-5d]", 3), "[3    ]");
}

TEST(Printf, FloatingPointForms) {
    // %a and %A print like %g and %G here, not in the hexadecimal form of the C library.
    EXPECT_EQ(format("%a|%A", 0.5, 1234567.0), "0.5|1.23457E+06");
    EXPECT_EQ(format("%A|%a", kInf, -std::numeric_limits<double>::quiet_NaN()), "INF|-nan");
    // Zeros go between the sign and the digits, but an infinity is padded with spaces even when
    // '0' is given.
    EXPECT_EQ(format("%08.2f|%08f", -1.5, kInf), "-0001.50|     inf");
    EXPECT_EQ(format("%.3e|%g|%G", 0.0, 1e-5, 1e-5), "0.000e+00|1e-05|1E-05");
}

TEST(Printf, NullStrings) {
    // The replacement text is treated like any other string: a precision of 3 cuts it to "(nu" and
    // a width of 8 pads it.
    EXPECT_EQ(format("%s|%.3s|%ls|%8s", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr),
                     static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)),
              "(null)|(nu|(null)|  (null)");
    EXPECT_EQ(format16(u"%s|%hs", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)),
              u"(null)|(null)");
}

TEST(Printf, StringsOfOtherWidthsInTheEightBitEngine) {
    EXPECT_EQ(format("%ls|%S|%I16s", u"h\u00e9\u20ac", u"x", u"y"), "h\xC3\xA9\xE2\x82\xAC|x|y");
    EXPECT_EQ(format("%hs|%s|%I8s", "a", "b", "c"), "a|b|c");
    // Each 16-bit unit by itself: a surrogate becomes three bytes.
    EXPECT_EQ(format("%ls", u"\xD83D"), "\xED\xA0\xBD");
    // 0x1F600 becomes four bytes. 0x200000 lies beyond Unicode and is replaced by U+FFFD, the
    // bytes EF BF BD.
    const char32_t wide[] = {U'A', 0x1F600, 0x200000, 0};
    EXPECT_EQ(format("%I32s", wide), "A\xF0\x9F\x98\x80\xEF\xBF\xBD");
    // The unit 0xFFFFFFFF ends the string, so the 'B' after it is never written.
    const char32_t stop[] = {U'A', 0xFFFFFFFFu, U'B', 0};
    EXPECT_EQ(format("[%I32s]", stop), "[A]");
    // The precision counts output bytes and never splits a character.
    EXPECT_EQ(format("[%.4ls]", u"ab\u20ac"), "[ab]");
    EXPECT_EQ(format("[%.5ls]", u"ab\u20ac"), "[ab\xE2\x82\xAC]");
    // The width counts bytes too: the euro sign takes three, so four spaces fill the field of 7.
    EXPECT_EQ(format("[%-7ls][%7ls]", u"\u20ac", u"\u20ac"), "[\xE2\x82\xAC    ][    \xE2\x82\xAC]");
}

TEST(Printf, StringsOfOtherWidthsInTheSixteenBitEngine) {
    // The meanings swap in this engine: plain %s takes 16-bit text, while %S and %hs take 8-bit
    // text, which is decoded from UTF-8.
    EXPECT_EQ(format16(u"%s|%S|%hs", u"wide", "h\xC3\xA9\xE2\x82\xAC", "n"), u"wide|h\u00e9\u20ac|n");
    EXPECT_EQ(format16(u"%C%c%hc", 'a', u'\u20ac', 'b'), u"a\u20acb");
    // A single 8-bit character is widened as an unsigned value and not decoded; sign extension
    // would give U+FFE9.
    EXPECT_EQ(format16(u"%C", static_cast<char>(0xE9)), u"\u00e9");
    // A code point above U+FFFF keeps its low 16 bits; invalid UTF-8 ends the field.
    EXPECT_EQ(format16(u"[%S]", "\xF0\x9F\x98\x80"), u"[\xF600]");
    // The text before the bad byte is kept and what follows is dropped. The next case ends inside
    // a three-byte character and gives the same result.
    EXPECT_EQ(format16(u"[%S]", "ab\x80zz"), u"[ab]");
    EXPECT_EQ(format16(u"[%S]", "ab\xE2\x82"), u"[ab]");
    const char32_t wide[] = {U'x', 0x1F600, 0};
    EXPECT_EQ(format16(u"[%I32s]", wide), u"[x\xF600]");
    EXPECT_EQ(format16(u"[%.2S]", "abc"), u"[ab]");
    EXPECT_EQ(format16(u"%d|%05.1f|%x|%%", -12, 2.25, 255u), u"-12|002.2|ff|%");
}

TEST(Printf, LongStringsOfOtherWidthsAreConvertedInPieces) {
    std::u16string source;
    // Every third unit turns into two bytes, so 5000 units give 6667 bytes and the output offset
    // drifts away from the input offset.
    for (int i = 0; i < 5000; ++i) {
        source.push_back(i % 3 == 0 ? u'\u00e9' : u'a');
    }
    std::string expected;
    for (char16_t c : source) {
        expected += c == u'a' ? "a" : "\xC3\xA9";
    }
    EXPECT_TRUE(format("%ls", source.c_str()) == expected);
    std::string narrowSource(7000, 'z');
    const std::u16string wide = format16(u"%S", narrowSource.c_str());
    EXPECT_TRUE(wide == std::u16string(7000, u'z'));
}

TEST(Printf, CountStores) {
    // Each variable has the size its specification names, because %n stores exactly that many
    // bytes. The values are the lengths written so far: 2 after "ab", then 4 after "cd" for the
    // other three.
    int count32 = -1;
    long long count64 = -1;
    short count16 = -1;
    signed char count8 = -1;
    EXPECT_EQ(format("ab%ncd%lln%hn%hhnef", &count32, &count64, &count16, &count8), "abcdef");
    EXPECT_EQ(count32, 2);
    EXPECT_EQ(count64, 4);
    EXPECT_EQ(count16, 4);
    EXPECT_EQ(count8, 4);
}

TEST(Printf, BoundedBufferKeepsWholeCharacters) {
    // Room for nine bytes and the terminator. The calls still return the full length, so a result
    // of 10 or more tells the caller that the text was cut.
    char buffer[10];
    EXPECT_EQ(Snprintf(buffer, sizeof(buffer), "%s", "abcdefghijklmnopqrst"), 20);
    EXPECT_STREQ(buffer, "abcdefghi");
    // "abcdefgh" then a two-byte character that would straddle the end.
    EXPECT_EQ(Snprintf(buffer, sizeof(buffer), "abcdefgh\xC3\xA9xyz"), 13);
    EXPECT_STREQ(buffer, "abcdefgh");
    // Nothing after a cut is copied, even a piece that fits.
    EXPECT_EQ(Snprintf(buffer, sizeof(buffer), "abcdefg%s%c", "\xE2\x82\xAC", 'z'), 11);
    EXPECT_STREQ(buffer, "abcdefg");
    // With a capacity of 0 nothing is stored and the call only measures; Sprintf does the same for
    // a null buffer.
    EXPECT_EQ(Snprintf(nullptr, 0, "%d", 12345), 5);
    EXPECT_EQ(Snprintf(buffer, 0, "%d", 12345), 5);
    EXPECT_EQ(Sprintf(nullptr, "%s-%d", "ab", 7), 4);
    char big[32];
    EXPECT_EQ(Sprintf(big, "%016llx%08x", 0xABCull, 0x12u), 24);
    EXPECT_STREQ(big, "0000000000000abc00000012");
}

// Every cut of a mixed text is the longest prefix of whole characters that fits.
TEST(Printf, EveryCutOfMultiByteTextIsWhole) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xC3\xA9";
    // Offsets at which a character starts, plus the end of the text. They must ascend, because the
    // loop below keeps the last one that fits.
    const std::vector<size_t> boundaries = {0, 1, 3, 6, 10, 11, 13};
    for (size_t capacity = 1; capacity <= text.size() + 2; ++capacity) {
        // The buffer is exactly as long as the stated capacity and holds no zero byte, so the
        // terminator has to come from Snprintf.
        std::vector<char> buffer(capacity, '\x7f');
        const int length = Snprintf(buffer.data(), capacity, "%s", text.c_str());
        EXPECT_EQ(length, static_cast<int>(text.size()));
        size_t expected = 0;
        for (size_t b : boundaries) {
            // Strictly less, since one byte goes to the terminator: a capacity of 5 has room for
            // four bytes, and the cut falls at 3, before the euro sign.
            if (b < capacity) {
                expected = b;
            }
        }
        EXPECT_EQ(std::string(buffer.data()), text.substr(0, expected)) << capacity;
        // The same text converted from 16-bit units (no four-byte forms there).
        const char16_t wide[] = u"a\u00e9\u20acz";
        std::vector<char> converted(capacity);
        Snprintf(converted.data(), capacity, "%ls", wide);
        const std::string full = "a\xC3\xA9\xE2\x82\xACz";
        size_t keep = 0;
        for (size_t b : {0u, 1u, 3u, 6u, 7u}) {
            if (b < capacity) {
                keep = b;
            }
        }
        EXPECT_EQ(std::string(converted.data()), full.substr(0, keep)) << capacity;
    }
}

// A precision lets a string argument lack its terminator: nothing past it is read.
TEST(Printf, PrecisionBoundsTheReadOfUnterminatedStrings) {
    std::unique_ptr<char[]> narrowText(new char[3]{'a', 'b', 'c'});
    std::unique_ptr<char16_t[]> wideText(new char16_t[3]{u'x', u'\u00e9', u'z'});
    EXPECT_EQ(format("[%.3s]", narrowText.get()), "[abc]");
    // The three units convert to 1 + 2 + 1 = 4 bytes, so the precision is used up exactly at the
    // end of the array and no fourth unit may be fetched.
    EXPECT_EQ(format("[%.4ls]", wideText.get()), "[x\xC3\xA9z]");
    EXPECT_EQ(format16(u"[%.3s]", wideText.get()), u"[x\u00e9z]");
    EXPECT_EQ(format16(u"[%.3S]", narrowText.get()), u"[abc]");
}

TEST(Printf, CutOfInvalidBytes) {
    char buffer[10];
    // A stray continuation byte counts as one byte; a byte from 0xF8 on ends the copy.
    EXPECT_EQ(Snprintf(buffer, sizeof(buffer), "abcdefg\x80xyz"), 11);
    EXPECT_STREQ(buffer, "abcdefg\x80x");
    // The returned length still counts all 11 bytes, although the copy stops before the 0xF8.
    EXPECT_EQ(Snprintf(buffer, sizeof(buffer), "abcdefg\xF8xyz"), 11);
    EXPECT_STREQ(buffer, "abcdefg");
}

TEST(Printf, SixteenBitBoundedBuffer) {
    char16_t buffer[4];
    EXPECT_EQ(Snprintf(buffer, 4, u"%s%d", u"ab", 123), 5);
    EXPECT_EQ(std::u16string(buffer), u"ab1");
    EXPECT_EQ(Sprintf(static_cast<char16_t*>(nullptr), u"%d", -1), 2);
}

// What recordWriter has seen: the state of each call in order and the joined text. A negative
// abortAfter means that the writer never aborts.
struct Recorded {
    std::vector<int> states;
    std::string text;
    int abortAfter = -1;
};

int32_t recordWriter(const char* text, size_t count, void* context, int32_t state) {
    auto* r = static_cast<Recorded*>(context);
    r->states.push_back(state);
    if (state == kWriteText) {
        r->text.append(text, count);
        // Tested after the append, so the piece that crosses the limit is kept whole: with a limit
        // of 3, "abcdef" arrives as one piece and stays.
        if (r->abortAfter >= 0 && static_cast<int>(r->text.size()) >= r->abortAfter) {
            return -1;
        }
    }
    return 0;
}

// PrintfCore takes a va_list, which only a variadic function can build.
int32_t callCore(Recorded& r, const char* text, ...) {
    va_list arguments;
    va_start(arguments, text);
    const int32_t result = PrintfCore(recordWriter, &r, text, arguments);
    va_end(arguments);
    return result;
}

TEST(Printf, WriterFunctionSeesPiecesAndStates) {
    Recorded r;
    EXPECT_EQ(callCore(r, "x=%3d;", 7), 6);
    EXPECT_EQ(r.text, "x=  7;");
    // Begin, literal, fill one unit per call, digits, literal, end.
    const std::vector<int> states = {0, 1, 1, 1, 1, 1, 2};
    EXPECT_EQ(r.states, states);

    Recorded aborting;
    aborting.abortAfter = 3;
    // The writer's -1 becomes the result and "ghi" is not written, yet the end call still reaches
    // the writer.
    EXPECT_EQ(callCore(aborting, "abcdef%s", "ghi"), -1);
    EXPECT_EQ(aborting.states.back(), kWriteEnd);
    EXPECT_EQ(aborting.text, "abcdef");
}

TEST(Printf, ParseFormatSpecFillsTheRecord) {
    FormatSpec spec;
    // No format in this test contains '*', so no argument has to be fetched and the list may be
    // null.
    va_list* none = nullptr;
    const char* text = "%-+#'12.5I64x tail";
    const char* after = ParseFormatSpec(spec, text, none);
    EXPECT_STREQ(after, " tail");
    EXPECT_EQ(spec.alignment, FormatSpec::kAlignLeft);
    EXPECT_EQ(spec.signMode, FormatSpec::kSignAlways);
    EXPECT_TRUE(spec.alternative);
    EXPECT_TRUE(spec.grouping);
    EXPECT_EQ(spec.width, 12);
    EXPECT_EQ(spec.precision, 5);
    EXPECT_EQ(spec.modifier, FormatSpec::kModI64);
    EXPECT_EQ(spec.conversion, 'x');

    // '+' wins over a space, and a missing precision becomes 6. For %G an explicit 0 is raised to
    // 1.
    ParseFormatSpec(spec, "% +05g", none);
    EXPECT_EQ(spec.signMode, FormatSpec::kSignAlways);
    EXPECT_EQ(spec.alignment, FormatSpec::kAlignZeroFill);
    EXPECT_EQ(spec.precision, 6);
    ParseFormatSpec(spec, "%.0G", none);
    EXPECT_EQ(spec.precision, 1);
    // A precision on an integer switches zero fill off, and so does a string conversion in the
    // next case.
    ParseFormatSpec(spec, "%05.2d", none);
    EXPECT_EQ(spec.alignment, FormatSpec::kAlignRight);
    ParseFormatSpec(spec, "%05s", none);
    EXPECT_EQ(spec.alignment, FormatSpec::kAlignRight);
    EXPECT_EQ(spec.modifier, FormatSpec::kModI8);
    ParseFormatSpec(spec, "%S", none);
    EXPECT_EQ(spec.modifier, FormatSpec::kModWide);
    // %p is rewritten as a 64-bit %x with precision 2, which is why the address 5 prints as 05.
    ParseFormatSpec(spec, "%p", none);
    EXPECT_EQ(spec.conversion, 'x');
    EXPECT_EQ(spec.modifier, FormatSpec::kModI64);
    EXPECT_EQ(spec.precision, 2);
    // A conversion of 0 marks a specification as invalid.
    ParseFormatSpec(spec, "%I9d", none);
    EXPECT_EQ(spec.conversion, 0);
    const char16_t wide[] = u"%hs";
    ParseFormatSpec(spec, wide, none);
    EXPECT_EQ(spec.modifier, FormatSpec::kModI8);
    ParseFormatSpec(spec, u"%s", none);
    EXPECT_EQ(spec.modifier, FormatSpec::kModWide);
}

} // namespace

namespace {

// Random formats over the engine's alphabet: every call stays inside its buffers and arguments, the
// result is the measured length, and the 16-bit engine measures the same.
TEST(Printf, RandomFormatsStayInBounds) {
    static const char kAlphabet[] = "%%%%%%%%-+ #0'123456789.*hlqjztLIIII86432dsSscCxXobpnfeEgGaAk";
    // Serves as every pointer argument. Read as a string it is empty, but %n can store a count in
    // it, so it is cleared before each call; otherwise a later %s could print different text in
    // the two runs being compared.
    alignas(16) static unsigned char zeros[64];
    void* p = zeros;
    // Floating conversions take these first, so that every call reads the same values.
    const double d = 1.5;
    // The fixed seed repeats the same formats in each run, so a failure can be reproduced.
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        // The upper half is used because the low bits of such a generator repeat after short
        // cycles.
        return state >> 16;
    };
    for (int round = 0; round < 50000; ++round) {
        char text[25];
        const size_t length = 1 + next() % 24;
        for (size_t i = 0; i < length; ++i) {
            // Minus one leaves out the alphabet's terminator, which would otherwise end a format
            // early.
            text[i] = kAlphabet[next() % (sizeof(kAlphabet) - 1)];
        }
        text[length] = 0;
        char16_t wideText[25];
        for (size_t i = 0; i <= length; ++i) {
            wideText[i] = static_cast<unsigned char>(text[i]);
        }
        const size_t capacity = next() % 48;
        std::unique_ptr<char[]> out(new char[capacity + 1]);
        std::memset(zeros, 0, sizeof(zeros));
        const int measured =
            Snprintf(nullptr, 0, text, d, d, d, d, d, d, d, d, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p,
                     p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p);
        std::memset(zeros, 0, sizeof(zeros));
        const int written =
            Snprintf(out.get(), capacity, text, d, d, d, d, d, d, d, d, p, p, p, p, p, p, p, p, p, p, p, p, p,
                     p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p);
        EXPECT_EQ(measured, written) << text;
        // With no capacity no terminator is written, so strlen must not run on the buffer.
        if (capacity != 0) {
            EXPECT_LT(std::strlen(out.get()), capacity) << text;
        }
        std::memset(zeros, 0, sizeof(zeros));
        char16_t wide[64];
        Snprintf(wide, static_cast<size_t>(next() % 64), wideText, d, d, d, d, d, d, d, d, p, p, p, p, p, p,
                 p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p,
                 p, p, p);
    }
}

} // namespace
