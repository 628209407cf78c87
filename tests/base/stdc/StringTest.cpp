/*
 * Checks the string, encoding, number, line and process path helpers against literal results or
 * values worked out separately in the test. The copy functions return the length the whole source
 * needs, so a result at or above the capacity means the text was cut, and a zero capacity leaves
 * the destination alone. Decoding UTF-8 adds -1 for malformed input. Many cases fill buffers with
 * a marker or allocate heap blocks of exact size, so that stray writes and reads past the end can
 * be noticed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/stdc/StdCString.h"
#include "base/stdc/StdCStrto.h"

namespace {

using namespace Vey::StdC;

TEST(Strings, BoundedCopyAndConcatenation) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    // Size 4 leaves room for three characters and the terminator, yet the result is the full
    // source length 6. The marker at index 4 shows that nothing was written past the given size.
    EXPECT_EQ(Strlcpy(buffer, "abcdef", 4), 6u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], 'x');
    buffer[0] = 'q';
    EXPECT_EQ(Strlcpy(buffer, "abcdef", 0), 6u);
    EXPECT_EQ(buffer[0], 'q');
    EXPECT_EQ(Strlcpy(buffer, "ab", 8), 2u);
    EXPECT_STREQ(buffer, "ab");

    char cat[5] = "abc";
    // "abc" and "de" need five characters, but an array of five holds only four and the
    // terminator. The result 5 therefore reports the cut.
    EXPECT_EQ(Strlcat(cat, "de", sizeof(cat)), 5u);
    EXPECT_STREQ(cat, "abcd");
    char fits[8] = "ab";
    EXPECT_EQ(Strlcat(fits, "cd", sizeof(fits)), 4u);
    EXPECT_STREQ(fits, "abcd");
    // With size 0 the existing "abcd" is not counted, and only the source length 1 comes back.
    EXPECT_EQ(Strlcat(fits, "x", 0), 1u);

    char16_t wide[4];
    EXPECT_EQ(Strlcpy(wide, u"abcdef", 4), 6u);
    EXPECT_EQ(std::u16string(wide), u"abc");
    char16_t wideCat[6] = u"ab";
    EXPECT_EQ(Strlcat(wideCat, u"cdefg", 6), 7u);
    EXPECT_EQ(std::u16string(wideCat), u"abcde");
}

TEST(Strings, StrncpyPadsButDoesNotTerminate) {
    char buffer[6];
    std::memset(buffer, 'x', sizeof(buffer));
    Strncpy(buffer, "ab", 5);
    // Five places are written, two letters and three zeros, and the sixth keeps its marker. The
    // explicit length keeps the embedded zeros in the expected string.
    EXPECT_EQ(std::string(buffer, 6), std::string("ab\0\0\0x", 6));
    std::memset(buffer, 'x', sizeof(buffer));
    Strncpy(buffer, "abcdef", 3);
    // No terminator is written when the source fills the count, so the buffer has to be read with
    // a fixed length.
    EXPECT_EQ(std::string(buffer, 6), "abcxxx");
    char16_t wide[4] = {u'x', u'x', u'x', u'x'};
    Strncpy(wide, u"a", 3);
    EXPECT_EQ(std::u16string(wide, 4), std::u16string(u"a\0\0x", 4));
    char copy[8];
    EXPECT_EQ(Strcpy(copy, "hello"), copy);
    EXPECT_STREQ(copy, "hello");
}

TEST(Strings, StrlenAtEveryAlignmentAndLength) {
    // Heap blocks of exact size so that a read past the terminator's word would be caught.
    for (size_t length = 0; length < 40; ++length) {
        for (size_t offset = 0; offset < 8; ++offset) {
            // The block ends right at the terminator, and the offset varies the alignment of the
            // start. Together they cover each start position within an eight-byte word for lengths
            // 0 to 39.
            std::unique_ptr<char[]> block(new char[offset + length + 1]);
            std::memset(block.get(), 'a', offset + length);
            block[offset + length] = 0;
            EXPECT_EQ(Strlen(block.get() + offset), length);
        }
    }
    // Bytes with the high bit set are not mistaken for a terminator.
    EXPECT_EQ(Strlen("\x80\x81\xff\xfe\x80\x80\x80\x80\x80\x01"), 10u);
    EXPECT_EQ(Strlen(u"abc"), 3u);
}

TEST(Strings, CompareAndSearch) {
    EXPECT_EQ(Strnicmp("ABC", "abd", 2), 0);
    EXPECT_LT(Strnicmp("ABC", "abd", 3), 0);
    EXPECT_EQ(Strnicmp("Hello", "hELLO", 10), 0);
    EXPECT_GT(Strnicmp("b", "A", 1), 0);
    EXPECT_EQ(Strnicmp(u"ABC", u"abd", 2), 0);
    EXPECT_LT(Strnicmp(u"ABC", u"abd", 3), 0);
    // Only ASCII letters fold; units above 255 compare unchanged.
    EXPECT_NE(Stricmp(u"\u00c9", u"\u00e9"), 0);
    EXPECT_NE(Stricmp(u"\u0100", u"\u0101"), 0);
    EXPECT_EQ(Stricmp(u"MiXeD", u"mixed"), 0);
    EXPECT_LT(Stricmp(u"ab", u"abc"), 0);
    EXPECT_EQ(Strncmp("abc", "abd", 2), 0);
    EXPECT_LT(Strncmp("abc", "abd", 3), 0);
    // Bytes compare as unsigned values: 0xFF ranks above 'a' even where char is signed.
    EXPECT_GT(Strncmp("\xff", "a", 1), 0);

    const char* text = "one two one";
    EXPECT_EQ(Strstr(text, ""), text);
    EXPECT_EQ(Strstr(text, "two"), text + 4);
    EXPECT_EQ(Strstr(text, "three"), nullptr);
    EXPECT_EQ(Strstr(text, "one two one more"), nullptr);
    EXPECT_EQ(Stristr(text, "TWO"), text + 4);
    EXPECT_EQ(Stristr(text, ""), text);
    EXPECT_EQ(Stristr(text, "xyz"), nullptr);
    EXPECT_EQ(Strrchr(text, 'o'), text + 8);
    // Searching for the zero character finds the terminator, at index 11 of this eleven-letter
    // text.
    EXPECT_EQ(Strrchr(text, 0), text + 11);
    EXPECT_EQ(Strrchr(text, 'z'), nullptr);
}

TEST(Strings, CaseTables) {
    for (int i = 0; i < 256; ++i) {
        const bool upper = i >= 'A' && i <= 'Z';
        const bool lower = i >= 'a' && i <= 'z';
        EXPECT_EQ(kLowerCaseTable[i], upper ? i + 32 : i);
        EXPECT_EQ(kUpperCaseTable[i], lower ? i - 32 : i);
    }
    // The table is indexed by the first byte of a sequence, and 0 marks a byte that cannot start
    // one. 0xC1 could only start an overlong form, and 0xF5 would lead beyond U+10FFFF.
    EXPECT_EQ(kUtf8SequenceLength[0x7F], 1);
    EXPECT_EQ(kUtf8SequenceLength[0xC1], 0);
    EXPECT_EQ(kUtf8SequenceLength[0xC2], 2);
    EXPECT_EQ(kUtf8SequenceLength[0xEF], 3);
    EXPECT_EQ(kUtf8SequenceLength[0xF4], 4);
    EXPECT_EQ(kUtf8SequenceLength[0xF5], 0);
}

// Takes the length explicitly, so the comparison covers exactly the bytes asked for and does not
// depend on a terminator.
std::string bytes(const char* text, int32_t length) {
    return std::string(text, static_cast<size_t>(length));
}

TEST(Encodings, Utf8FromUtf16KeepsWholeCharacters) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    // The euro sign takes three bytes and the terminator a fourth. Capacity 3 therefore yields an
    // empty string, while the result still reports the 3 bytes needed.
    EXPECT_EQ(Strlcpy(buffer, 3, u"\u20ac"), 3);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(Strlcpy(buffer, 4, u"\u20ac"), 3);
    EXPECT_STREQ(buffer, "\xE2\x82\xAC");
    // A lone surrogate is one unit like any other: three bytes.
    EXPECT_EQ(Strlcpy(buffer, sizeof(buffer), u"\xDC00"), 3);
    EXPECT_STREQ(buffer, "\xED\xB0\x80");
    // Once a character has not fitted, a smaller one after it is not written either.
    EXPECT_EQ(Strlcpy(buffer, 4, u"a\u20acb"), 5);
    EXPECT_STREQ(buffer, "a");
    // A null destination with capacity 0 only measures: 2 bytes for U+00E9, 3 for U+0800 and 1 for
    // "a".
    EXPECT_EQ(Strlcpy(static_cast<char*>(nullptr), 0, u"\u00e9\u0800a"), 6);
    // An explicit length stops before the terminator.
    EXPECT_EQ(Strlcpy(buffer, sizeof(buffer), u"abcdef", 2), 2);
    EXPECT_STREQ(buffer, "ab");
    buffer[0] = 'q';
    EXPECT_EQ(Strlcpy(buffer, 0, u"ab"), 2);
    EXPECT_EQ(buffer[0], 'q');
}

TEST(Encodings, Utf8FromUtf32) {
    char buffer[16];
    const char32_t text[] = {U'a', 0x7FF, 0xFFFF, 0x10FFFF, 0x1FFFFF, 0x200000, 0};
    const int32_t n = Strlcpy(buffer, sizeof(buffer), text);
    // Values up to 0x1FFFFF are encoded in four bytes, and 0x200000 becomes the three-byte
    // replacement character U+FFFD. The total of 17 exceeds the 16-byte buffer, so the last
    // character is only counted, and the 14 bytes before it are what the next check compares.
    EXPECT_EQ(n, 1 + 2 + 3 + 4 + 4 + 3);
    EXPECT_EQ(bytes(buffer, n - 3), "a\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xF7\xBF\xBF\xBF");
    const char32_t big[] = {0x200000, 0};
    EXPECT_EQ(Strlcpy(buffer, sizeof(buffer), big), 3);
    EXPECT_STREQ(buffer, "\xEF\xBF\xBD");
}

// The result is the number of units or -1. The output is what the destination holds afterwards,
// which for a failing input is the part decoded before the bad sequence.
struct DecodeCase {
    std::vector<unsigned char> input;
    int32_t result;
    std::u16string output;
};

// Inputs in heap blocks of their exact size, without terminator: a read past the end is caught.
TEST(Encodings, Utf16FromUtf8NeverReadsPastTheInput) {
    // Malformed input ends in two ways. An overlong form such as E0 80 80, or a value above
    // U+10FFFF, stops decoding and returns the count so far. A wrong first byte, a missing
    // continuation byte or a cut sequence returns -1. A zero byte ends the text normally. A
    // four-byte character yields one unit with its low 16 bits, so U+1F600 becomes 0xF600.
    const DecodeCase cases[] = {
        {{0x61, 0x62}, 2, u"ab"},
        {{0xC3, 0xA9}, 1, u"\u00e9"},
        {{0xE2, 0x82, 0xAC}, 1, u"\u20ac"},
        {{0xF0, 0x9F, 0x98, 0x80}, 1, u"\xF600"},
        {{0xED, 0xA0, 0x80}, 1, u"\xD800"},
        {{0xE0, 0x80, 0x80}, 0, u""},
        {{0x61, 0xE0, 0x80, 0x80, 0x62}, 1, u"a"},
        {{0xF4, 0x90, 0x80, 0x80}, 0, u""},
        {{0xC0, 0x80}, -1, u""},
        {{0x80}, -1, u""},
        {{0x61, 0xE2, 0x82}, -1, u"a"},
        {{0xE2}, -1, u""},
        {{0xF0, 0x9F, 0x98}, -1, u""},
        {{0x61, 0xC3, 0x41}, -1, u"a"},
        {{0xF5, 0x80, 0x80, 0x80}, -1, u""},
        {{0x61, 0x00, 0x62}, 1, u"a"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<unsigned char[]> input(new unsigned char[c.input.size()]);
        std::memcpy(input.get(), c.input.data(), c.input.size());
        char16_t out[8];
        // With the markers in place, a zero found in the output must have been written by the
        // call.
        std::fill(std::begin(out), std::end(out), u'#');
        const int32_t n = Strlcpy(out, 8, reinterpret_cast<const char*>(input.get()), c.input.size());
        EXPECT_EQ(n, c.result) << c.input.size();
        EXPECT_EQ(std::u16string(out), c.output);
        // Measuring without a destination must give the same result as converting, including -1
        // for bad input.
        EXPECT_EQ(Strlcpy(static_cast<char16_t*>(nullptr), 0, reinterpret_cast<const char*>(input.get()),
                          c.input.size()),
                  c.result);
    }
    // Every prefix of a valid text: whole characters decode, a cut one is invalid.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // The text holds characters of one, two, three and four bytes, which end at offsets 1, 3, 6
    // and 10. Lengths 4 and 5, for example, cut the euro sign and must give -1.
    const size_t ends[] = {1, 3, 6, 10};
    for (size_t length = 0; length <= text.size(); ++length) {
        std::unique_ptr<char[]> input(new char[length + 1]);
        std::memcpy(input.get(), text.data(), length);
        char16_t out[8];
        const int32_t n = Strlcpy(out, 8, input.get(), length);
        const bool whole =
            length == 0 || std::find(std::begin(ends), std::end(ends), length) != std::end(ends);
        if (whole) {
            EXPECT_GE(n, 0) << length;
        } else {
            EXPECT_EQ(n, -1) << length;
        }
    }
}

// Long texts take the block paths: a non-ASCII character or a zero byte at every position, every capacity.
TEST(Encodings, Utf16FromUtf8BlocksAgreeWithSimpleDecoding) {
    // The zero byte is built with a count, because a string made from a literal would stop at that
    // zero and be empty.
    const std::string inserts[] = {std::string("\xC3\xA9"), std::string("\xE2\x82\xAC"), std::string(1, '\0'),
                                   std::string("\xF0\x9F\x98\x80")};
    for (const auto& insert : inserts) {
        for (size_t at = 0; at < 40; ++at) {
            std::string text(40, 'k');
            for (size_t i = 0; i < text.size(); ++i) {
                text[i] = static_cast<char>('a' + i % 26);
            }
            text.insert(at, insert);
            std::u16string expected;
            // A plain reference decoder that handles one character per step and stops at a zero
            // byte. It reads continuation bytes without checking them, which works only because
            // the inserted sequences are all valid and complete.
            for (size_t i = 0; i < text.size() && text[i] != 0;) {
                const unsigned char c = static_cast<unsigned char>(text[i]);
                if (c < 0x80) {
                    expected.push_back(c);
                    ++i;
                } else if (c < 0xE0) {
                    expected.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (text[i + 1] & 0x3F)));
                    i += 2;
                } else if (c < 0xF0) {
                    expected.push_back(static_cast<char16_t>(
                        ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F)));
                    i += 3;
                } else {
                    const uint32_t v = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) |
                                       ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
                    // The cast keeps the low 16 bits, so a four-byte character counts as a single
                    // unit instead of a surrogate pair.
                    expected.push_back(static_cast<char16_t>(v));
                    i += 4;
                }
            }
            // Capacities rise by one up to 20 and then by seven, to 27, 34 and 41. This puts the
            // cut at many positions around the inserted character without trying each larger size.
            for (size_t capacity = 0; capacity < expected.size() + 3; capacity += (capacity < 20 ? 1 : 7)) {
                std::unique_ptr<char16_t[]> out(new char16_t[capacity + 1]);
                // One extra unit behind the stated capacity serves as a guard that the call must
                // leave unchanged.
                out[capacity] = u'#';
                const int32_t n =
                    Strlcpy(capacity == 0 ? nullptr : out.get(), capacity, text.data(), text.size());
                ASSERT_EQ(n, static_cast<int32_t>(expected.size())) << at << " " << capacity;
                EXPECT_EQ(out[capacity], u'#');
                if (capacity != 0) {
                    // At most capacity - 1 units fit beside the terminator. substr stops at the
                    // end of the expected text, so the same check serves both cut and complete
                    // results.
                    EXPECT_TRUE(std::u16string(out.get()) == expected.substr(0, capacity - 1))
                        << at << " " << capacity;
                }
            }
            // The terminated form measures first and must agree.
            char16_t whole[64];
            EXPECT_EQ(Strlcpy(whole, 64, text.c_str()), static_cast<int32_t>(expected.size()));
        }
    }
}

TEST(Encodings, Utf16FromUtf8IsBoundedByTheDestination) {
    char16_t out[3];
    EXPECT_EQ(Strlcpy(out, 3, "abcd"), 4);
    EXPECT_EQ(std::u16string(out), u"ab");
    out[0] = u'q';
    EXPECT_EQ(Strlcpy(out, 0, "abcd"), 4);
    EXPECT_EQ(out[0], u'q');
}

TEST(Encodings, SixteenAndThirtyTwoBitUnits) {
    char16_t narrow[4];
    const char32_t wide[] = {U'a', 0x1F600, U'b', 0};
    EXPECT_EQ(Strlcpy(narrow, 4, wide), 3);
    EXPECT_EQ(narrow[1], 0xF600);
    // Capacity 2 holds one unit and the terminator, but the result still counts all three source
    // characters.
    EXPECT_EQ(Strlcpy(narrow, 2, wide), 3);
    EXPECT_EQ(std::u16string(narrow), u"a");
    char32_t widened[4];
    EXPECT_EQ(Strlcpy(widened, 4, u"x\u20ac"), 2);
    EXPECT_EQ(widened[0], U'x');
    EXPECT_EQ(widened[1], 0x20ACu);
    EXPECT_EQ(widened[2], 0u);
}

TEST(Numbers, ToText) {
    char buffer[80];
    EXPECT_STREQ(U64ToText(255, buffer, 16, false), "ff");
    EXPECT_STREQ(U64ToText(0, buffer, 10, false), "0");
    // The last argument puts a minus sign in front and leaves the digits of the value as they are.
    EXPECT_STREQ(U64ToText(1234567, buffer, 10, true), "-1234567");
    EXPECT_STREQ(U64ToText(~uint64_t(0), buffer, 10, false), "18446744073709551615");
    // Base 2 is the longest case: 64 digits and a terminator, which the 80-character buffer can
    // hold.
    EXPECT_STREQ(U64ToText(~uint64_t(0), buffer, 2, false), std::string(64, '1').c_str());
    EXPECT_STREQ(U64ToText(35, buffer, 36, false), "z");
    EXPECT_STREQ(U32ToText(4294967295u, buffer, 10), "4294967295");
    EXPECT_STREQ(U32ToText(8, buffer, 8), "10");
    // Here v runs through the powers of ten from 1 to 10^18, where the digit count changes: 999
    // has three digits and 1000 has four. The first round is special because v - 1 is 0, which
    // still counts as one digit. The final multiplication gives 10^19, which fits in 64 bits.
    for (uint64_t v = 1, digits = 1; digits <= 19; v *= 10, ++digits) {
        EXPECT_EQ(CountDecimalDigits(v - 1), digits == 1 ? 1 : static_cast<int>(digits - 1));
        EXPECT_EQ(CountDecimalDigits(v), static_cast<int>(digits));
        EXPECT_STREQ(U64ToText(v, buffer, 10, false), std::to_string(v).c_str());
        EXPECT_STREQ(U64ToText(v - 1, buffer, 10, false), std::to_string(v - 1).c_str());
    }
    EXPECT_EQ(CountDecimalDigits(~uint64_t(0)), 20);
}

TEST(Lines, FindLineEnd) {
    struct Case {
        std::string text;
        size_t end;
        size_t next;
    };
    // A carriage return and a line feed in either order form one line end, so the next line starts
    // two places on. Two equal characters are two line ends, and "a\n\nb" moves on by only one.
    // Without a line end, both results point to the end of the text.
    const Case cases[] = {
        {"a\r\nb", 1, 3}, {"a\n\rb", 1, 3}, {"a\n\nb", 1, 2}, {"a\rb", 1, 2},
        {"abc", 3, 3},    {"", 0, 0},       {"\r", 0, 1},
    };
    for (const auto& c : cases) {
        const char* next = nullptr;
        const char* text = c.text.c_str();
        const char* end = FindLineEnd(text, text + c.text.size(), &next);
        EXPECT_EQ(static_cast<size_t>(end - text), c.end) << c.text;
        EXPECT_EQ(static_cast<size_t>(next - text), c.next) << c.text;
        EXPECT_EQ(FindLineEnd(text, text + c.text.size(), nullptr), end);
    }
}

TEST(ProcessLocation, PathAndDirectory) {
    char path[4096];
    const size_t length = GetCurrentProcessPath(path, sizeof(path));
    ASSERT_GT(length, 0u);
    EXPECT_EQ(length, std::strlen(path));
    EXPECT_EQ(path[0], '/');
    // Holds only while the test executable, or a directory above it, carries this name.
    EXPECT_NE(std::strstr(path, "base_stdc_tests"), nullptr);

    char directory[4096];
    const size_t dirLength = GetCurrentProcessDirectory(directory, sizeof(directory));
    // The directory keeps its trailing slash, hence the + 1 after the position of the last one.
    EXPECT_EQ(std::string(directory), std::string(path).substr(0, std::string(path).rfind('/') + 1));
    EXPECT_EQ(dirLength, std::strlen(directory));

    char16_t wide[4096];
    const size_t wideLength = GetCurrentProcessPath(wide, 4096);
    // Equal lengths require one UTF-16 unit per path byte, which is the case for an ASCII path.
    EXPECT_EQ(wideLength, length);
    EXPECT_EQ(GetCurrentProcessDirectory(wide, 4096), dirLength);

    // A buffer too small gives an empty result, never a cut path.
    char small[8] = "xxxxxxx";
    EXPECT_EQ(GetCurrentProcessPath(small, sizeof(small)), 0u);
    EXPECT_STREQ(small, "");
    char16_t smallWide[8] = u"xxxxxxx";
    EXPECT_EQ(GetCurrentProcessPath(smallWide, 8), 0u);
    EXPECT_EQ(smallWide[0], 0);
    // A capacity equal to the path length has no place for the terminator, so even this near fit
    // must give an empty result.
    std::vector<char16_t> exact(length, u'x');
    EXPECT_EQ(GetCurrentProcessPath(exact.data(), length), 0u);
    EXPECT_EQ(exact[0], 0);
    EXPECT_EQ(GetCurrentProcessDirectory(small, sizeof(small)), 0u);
}

TEST(Strto, UnsignedSixtyFourBit) {
    // Here used is the distance from the start of the text to the returned end pointer, and range
    // says whether errno must be ERANGE.
    struct Case {
        const char* text;
        int base;
        uint64_t value;
        size_t used;
        bool range;
    };
    // A minus sign negates modulo 2^64, so "-1" gives the largest value without a range error.
    // Overflow gives the same value with ERANGE and still consumes all digits. Bases 1 and 37 are
    // refused with nothing consumed. In "0xg" no hex digit follows the prefix, so only the "0" is
    // used. The byte 0xA0 is skipped as white space.
    const Case cases[] = {
        {"ffffffffffffffffff", 16, ~uint64_t(0), 18, true},
        {"  -1", 10, ~uint64_t(0), 4, false},
        {"xyz", 10, 0, 0, false},
        {"0x1F rest", 16, 0x1F, 4, false},
        {"1F", 16, 0x1F, 2, false},
        {"0x10", 0, 16, 4, false},
        {"010", 0, 8, 3, false},
        {"19", 0, 19, 2, false},
        {"+42z", 10, 42, 3, false},
        {"a1b2c3d4e5f6", 16, 0xa1b2c3d4e5f6ull, 12, false},
        {"18446744073709551615", 10, ~uint64_t(0), 20, false},
        {"18446744073709551616", 10, ~uint64_t(0), 20, true},
        {"12", 1, 0, 0, false},
        {"12", 37, 0, 0, false},
        {"zz", 36, 35 * 36 + 35, 2, false},
        {"\xA0\t7", 10, 7, 3, false},
        {"0xg", 16, 0, 1, false},
    };
    for (const auto& c : cases) {
        // Cleared before each call so that an ERANGE from an earlier case cannot count for this
        // one.
        errno = 0;
        char* end = nullptr;
        EXPECT_EQ(StrtoU64(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
        EXPECT_EQ(errno == ERANGE, c.range) << c.text;
    }
    EXPECT_EQ(StrtoU64("123", nullptr, 10), 123u);
}

} // namespace
