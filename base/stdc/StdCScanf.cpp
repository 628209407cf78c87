/*
 * Scans characters by a format string and stores the values through the caller's pointers.
 * ScanfCore walks the format, has ParseScanSpec turn each conversion into a ScanSpec, then passes
 * the field to readInteger, readFloat or readSet, or reads it in place. They all draw on one
 * Input, which wraps the reader callback and counts the characters consumed. A character read past
 * the end of a field is given back, so that the next directive starts on it. Vsscanf and Sscanf
 * supply a reader over a null-terminated string.
 */
#include "base/stdc/StdCScanf.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/stdc/StdCString.h"

namespace Vey::StdC {

namespace {

// Bit flags, so that one character can be in several classes: 'a' is both kHexLetter and kLower,
// 0x20 | 0x40 = 0x60.
enum CharClass : uint8_t {
    kControl = 0x01,
    kSpaceControl = 0x02,
    kBlank = 0x04,
    kPunct = 0x08,
    kDigit = 0x10,
    kHexLetter = 0x20,
    kLower = 0x40,
    kUpper = 0x80,
};

// Filled at compile time over the Latin-1 range, so classification needs no start-up code and does
// not depend on the C runtime's locale.
struct ClassTable {
    uint8_t flags[256] = {};
    constexpr ClassTable() {
        for (int c = 0; c < 256; ++c) {
            uint8_t f = 0;
            if ((c < 0x20 && !(c >= 0x09 && c <= 0x0D)) || (c >= 0x7F && c <= 0x9F)) {
                f |= kControl;
            }
            if (c >= 0x09 && c <= 0x0D) {
                f |= kSpaceControl;
            }
            if (c == 0x20 || c == 0xA0) {
                f |= kBlank;
            }
            if (c >= '0' && c <= '9') {
                f |= kDigit;
            }
            if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
                f |= kHexLetter;
            }
            // 0xF7 here and 0xD7 below are the division and multiplication signs amid the Latin-1
            // letters; left out, they fall through to punctuation.
            if ((c >= 'a' && c <= 'z') || (c >= 0xDF && c != 0xF7)) {
                f |= kLower;
            }
            if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
                f |= kUpper;
            }
            // Has to come after the other tests: punctuation is what no other class has claimed.
            if (f == 0 && c > 0x20) {
                f |= kPunct;
            }
            flags[c] = f;
        }
    }
};

constexpr ClassTable kClasses;

// `c` may be -1 at the end of input, which must not index the table.
inline bool isSpace(int c) {
    return c >= 0 && c < 256 && (kClasses.flags[c] & (kSpaceControl | kBlank)) != 0;
}
inline bool isDigit(int c) {
    return c >= '0' && c <= '9';
}
// Values outside 0-255 come back unchanged, so the markers -1 and -2 used by the field readers
// match no letter.
inline int lower(int c) {
    return c >= 0 && c < 256 ? kLowerCaseTable[c] : c;
}

// `c` must be below 256: its top two bits choose the word, the low six the bit. 'A' (65) sets bit
// 1 of word 1.
void addToSet(ScanSpec& spec, unsigned c) {
    spec.set[c >> 6] |= uint64_t(1) << (c & 63);
}

// Reading through the caller's reader, keeping the count of characters consumed.
struct Input {
    ReadFunction reader;
    void* context;
    // Counts real characters only, not the end of input; `%n` stores this value.
    int64_t consumed = 0;

    int get() {
        const int c = reader(ReadRequest::kNext, 0, context);
        if (c >= 0) {
            ++consumed;
        }
        return c;
    }
    // The end of input (-1) is passed on too, since the reader may have to undo its own end state,
    // as readString does. The count stays, because get() did not raise it.
    void giveBack(int c) {
        reader(ReadRequest::kGiveBack, c, context);
        if (c >= 0) {
            --consumed;
        }
    }
    // The returned character is already consumed: the caller must use it or give it back.
    int skipSpace() {
        int c = get();
        while (isSpace(c)) {
            c = get();
        }
        return c;
    }
};

// Reads an integer field; false when it holds no digit.
bool readInteger(Input& in, int32_t width, int base, uint64_t& value) {
    if (base == 1 || base > 36 || width < 1) {
        return false;
    }
    // White space before the field does not count towards the width.
    int c = in.skipSpace();
    int used = 0;
    bool negative = false;
    // Moves on after a character was accepted. With width 2 and "123" the first call returns '2'
    // and the second -2, leaving '3' unread.
    auto next = [&]() {
        ++used;
        if (used >= width) {
            return -2; // width exhausted: nothing read, nothing to give back
        }
        return in.get();
    };
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = next();
    }
    bool any = false;
    // With base 0 the prefix decides: "0x1F" gives 31 and "017" gives 15. With base 16 the "0x" is
    // optional.
    if ((base == 0 || base == 16) && c == '0') {
        c = next();
        if (c == 'x' || c == 'X') {
            base = 16;
            c = next();
            const int l = lower(c);
            // A hexadecimal digit must follow the "0x". If none does, the field fails and only the
            // last character is given back; the "0x" stays consumed.
            if (!(isDigit(c) || (l >= 'a' && l <= 'f'))) {
                if (c != -2) {
                    in.giveBack(c);
                }
                return false;
            }
        } else {
            if (base == 0) {
                base = 8;
            }
            // The zero was itself a digit, so "0" alone is a valid field even if the loop below
            // accepts nothing.
            any = true;
        }
    } else if (base == 0) {
        base = 10;
    }
    uint64_t result = 0;
    for (;;) {
        // 99 is above any permitted base, so a non-digit or the end of input ends the field just
        // as a digit too large for the base does, such as '8' in octal.
        int digit = 99;
        if (isDigit(c)) {
            digit = c - '0';
        } else if (c >= 0) {
            const int l = lower(c);
            if (l >= 'a' && l <= 'z') {
                digit = l - 'a' + 10;
            }
        }
        if (c == -2 || digit >= base) {
            break;
        }
        any = true;
        // Unsigned arithmetic: a value too large wraps modulo 2^64 and is not reported.
        result = result * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        c = next();
    }
    if (c != -2) {
        in.giveBack(c);
    }
    // Two's complement negation: "-12" becomes 2^64 - 12, whose low 32 bits 0xFFFFFFF4 are -12 as
    // an int32_t. storeInteger therefore needs no separate sign.
    value = negative ? uint64_t(0) - result : result;
    return any;
}

// Reads a floating field; false when it cannot be read.
bool readFloat(Input& in, int32_t width, int32_t decimalPoint, double& value) {
    if (width < 1) {
        return false;
    }
    int c = in.skipSpace();
    int used = 0;
    auto next = [&]() {
        ++used;
        if (used >= width) {
            return -2;
        }
        return in.get();
    };
    // Ends the field on each path below; after -2 no character was read ahead, so none may be
    // given back.
    auto finish = [&](int last) {
        if (last != -2) {
            in.giveBack(last);
        }
    };
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = next();
    }
    const double sign = negative ? -1.0 : 1.0;
    if (c == 'i' || c == 'I') {
        static const char kInf[] = "infinity";
        // Starts at 1 because the 'i' has already been matched.
        int matched = 1;
        c = next();
        while (matched < 8 && lower(c) == kInf[matched]) {
            ++matched;
            c = next();
        }
        finish(c);
        // Only "inf" and "infinity" are accepted. "infi" fails with four letters matched; it
        // cannot fall back to "inf", as just the last character read is given back.
        if (matched != 3 && matched != 8) {
            return false;
        }
        value = sign * std::numeric_limits<double>::infinity();
        return true;
    }
    if (c == 'n' || c == 'N') {
        c = next();
        if (lower(c) != 'a') {
            finish(c);
            return false;
        }
        c = next();
        if (lower(c) != 'n') {
            finish(c);
            return false;
        }
        c = next();
        // As the C library reads it: "nan" alone; a "(...)" after it is left for what follows.
        finish(c);
        // Multiplying a NaN by -1 does not dependably change its sign, so copysign sets it.
        value = std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
        return true;
    }

    // The number is gathered as digits times ten to the power `exponent`. Digits beyond the 24
    // stored are dropped: in the integer part each raises the exponent by one, in the fraction
    // they change nothing.
    constexpr int kMaxDigits = 24;
    char digits[kMaxDigits];
    int stored = 0;
    int64_t exponent = 0;
    bool anyDigit = false;
    // Leading zeros make the field valid but take up none of the 24 places.
    while (c == '0') {
        anyDigit = true;
        c = next();
    }
    while (isDigit(c)) {
        anyDigit = true;
        if (stored < kMaxDigits) {
            digits[stored++] = static_cast<char>(c);
        } else {
            ++exponent;
        }
        c = next();
    }
    if (c == decimalPoint) {
        c = next();
        while (isDigit(c)) {
            anyDigit = true;
            if (stored < kMaxDigits) {
                // Zeros right after the point lower the exponent without being stored: "0.0012"
                // leaves the digits "12" and the exponent -4.
                if (stored > 0 || c != '0') {
                    digits[stored++] = static_cast<char>(c);
                }
                --exponent;
            }
            c = next();
        }
    }
    if (!anyDigit) {
        finish(c);
        return false;
    }
    if (c == 'e' || c == 'E') {
        c = next();
        bool expNegative = false;
        if (c == '+' || c == '-') {
            expNegative = c == '-';
            c = next();
        }
        // "1e" or "1e+" fails as a whole instead of yielding 1, because the 'e' is already
        // consumed.
        if (!isDigit(c)) {
            finish(c);
            return false;
        }
        int64_t written = 0;
        while (isDigit(c)) {
            // Stops growing at seven digits, far beyond the range of a double, so a long exponent
            // cannot overflow; its remaining digits are still consumed.
            if (written < 1000000) {
                written = written * 10 + (c - '0');
            }
            c = next();
        }
        exponent += expNegative ? -written : written;
    }
    finish(c);
    // Moves trailing zeros into the exponent, so that more numbers qualify for the short path:
    // "1500" becomes "15" with exponent 2.
    while (stored > 0 && digits[stored - 1] == '0') {
        --stored;
        ++exponent;
    }
    // Zero is settled here, as strtod would otherwise get a text without digits. The
    // multiplication keeps the sign: "-0" gives negative zero.
    if (stored == 0) {
        value = sign * 0.0;
        return true;
    }
    // Exact digits and an exact power of ten give a correctly rounded result in one operation.
    static const double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11};
    // Fifteen digits stay below 2^53, so the mantissa is exact in a double, and so are the powers
    // in the table. "1.5" is computed as 15 / 10, with a single rounding.
    if (stored <= 15 && exponent >= -6 && exponent <= 11) {
        double mantissa = 0;
        for (int i = 0; i < stored; ++i) {
            mantissa = mantissa * 10 + (digits[i] - '0');
        }
        value = sign * (exponent >= 0 ? mantissa * kPowers[exponent] : mantissa / kPowers[-exponent]);
        return true;
    }
    // The limits are still far outside the range of a double, but keep the text within its buffer:
    // 24 digits, "e-100000" and the terminator take 33 of 40 bytes.
    if (exponent > 100000) {
        exponent = 100000;
    } else if (exponent < -100000) {
        exponent = -100000;
    }
    char text[kMaxDigits + 16];
    int length = 0;
    for (int i = 0; i < stored; ++i) {
        text[length++] = digits[i];
    }
    // The digits are written as a whole number with an exponent and no decimal point, so the
    // runtime's locale cannot affect strtod.
    std::snprintf(text + length, sizeof(text) - static_cast<size_t>(length), "e%d",
                  static_cast<int>(exponent));
    value = sign * std::strtod(text, nullptr);
    return true;
}

// Signed and unsigned conversions share this code because their low bits are the same. The
// modifier alone sets how many bytes are written, so it must match the caller's variable; none and
// `l` both mean 32 bits.
void storeInteger(void* destination, int32_t modifier, uint64_t value) {
    switch (modifier) {
    case ScanSpec::kModHH:
    case ScanSpec::kModI8:
        *static_cast<uint8_t*>(destination) = static_cast<uint8_t>(value);
        break;
    case ScanSpec::kModH:
    case ScanSpec::kModI16:
        *static_cast<uint16_t*>(destination) = static_cast<uint16_t>(value);
        break;
    case ScanSpec::kModLL:
    case ScanSpec::kModJ:
    case ScanSpec::kModZ:
    case ScanSpec::kModT:
    case ScanSpec::kModI64:
        *static_cast<uint64_t*>(destination) = value;
        break;
    case ScanSpec::kModI128:
        // Sign-extended into 128 bits.
        *static_cast<__int128*>(destination) = static_cast<int64_t>(value);
        break;
    default:
        *static_cast<uint32_t*>(destination) = static_cast<uint32_t>(value);
        break;
    }
}

enum class FieldResult : int32_t { kAssigned, kStop, kInvalidUtf8 };

// `[`, `s`: the characters in the set, at most `width` units stored plus a terminator.
FieldResult readSet(Input& in, const ScanSpec& spec, void* destination) {
    // A suppressed field goes through the same steps and limits, but its null destination is not
    // touched.
    const bool store = !spec.suppress;
    // Counted in units of the destination, without the terminator: "%15s" needs room for 16.
    const int32_t limit = spec.width;
    int32_t units = 0;
    int32_t read = 0;
    int c = in.get();
    auto* out8 = static_cast<unsigned char*>(destination);
    auto* out16 = static_cast<char16_t*>(destination);
    auto* out32 = static_cast<char32_t*>(destination);
    const int32_t mod = spec.modifier;
    for (;;) {
        if (units >= limit) {
            break;
        }
        // The set covers single bytes, so for a multi-byte character only its first byte is looked
        // up.
        if (c < 0 || !spec.InSet(static_cast<unsigned char>(c))) {
            break;
        }
        // The 8-bit form copies bytes as they are, with no UTF-8 check; the wide forms take this
        // path for ASCII only.
        if (mod == ScanSpec::kModI8 || c < 0x80) {
            if (store) {
                if (mod == ScanSpec::kModI8) {
                    out8[units] = static_cast<unsigned char>(c);
                } else if (mod == ScanSpec::kModI32) {
                    out32[units] = static_cast<char32_t>(c);
                } else {
                    out16[units] = static_cast<char16_t>(c);
                }
            }
            ++units;
            ++read;
            c = in.get();
            continue;
        }
        unsigned char sequence[4] = {static_cast<unsigned char>(c)};
        const unsigned length = kUtf8SequenceLength[sequence[0]];
        // The upper bound also keeps the loop below within the four bytes of `sequence`.
        if (length < 2 || length > 4) {
            return FieldResult::kInvalidUtf8;
        }
        for (unsigned i = 1; i < length; ++i) {
            const int more = in.get();
            if (more < 0) {
                return FieldResult::kInvalidUtf8;
            }
            sequence[i] = static_cast<unsigned char>(more);
        }
        uint32_t codePoint = 0;
        // The decoder has to use up the whole sequence. On failure nothing is given back, as
        // ScanfCore then ends the scan with -1.
        if (DecodeUtf8(sequence, length, &codePoint) != static_cast<int>(length)) {
            return FieldResult::kInvalidUtf8;
        }
        if (mod == ScanSpec::kModI32) {
            if (store) {
                out32[units] = static_cast<char32_t>(codePoint);
            }
            ++units;
        } else if (codePoint < 0x10000) {
            if (store) {
                out16[units] = static_cast<char16_t>(codePoint);
            }
            ++units;
        } else {
            // A surrogate pair must fit into the width as well.
            if (units + 2 > limit) {
                break;
            }
            if (store) {
                // U+1F600 gives 0xF600 after the subtraction, split into 0xD83D and 0xDE00.
                out16[units] = static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10));
                out16[units + 1] = static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
            }
            units += 2;
        }
        ++read;
        c = in.get();
    }
    // The character after the field was read ahead (also when the width ran out): give it back.
    in.giveBack(c);
    // An empty field is a mismatch: the destination keeps its old contents and gets no terminator.
    if (read == 0) {
        return FieldResult::kStop;
    }
    if (store) {
        if (mod == ScanSpec::kModI8) {
            out8[units] = 0;
        } else if (mod == ScanSpec::kModI32) {
            out32[units] = 0;
        } else {
            out16[units] = 0;
        }
    }
    return FieldResult::kAssigned;
}

// The string reader of Sscanf.
struct StringInput {
    const unsigned char* position;
    // Set by a read that met the terminator, until that read is given back.
    bool atEnd = false;
};

int32_t readString(ReadRequest request, int32_t, void* context) {
    auto* input = static_cast<StringInput*>(context);
    switch (request) {
    case ReadRequest::kNext:
        // The position stays on the terminator, so further reads return -1 again.
        if (*input->position == 0) {
            input->atEnd = true;
            return -1;
        }
        return *input->position++;
    case ReadRequest::kGiveBack:
        // Reading the end did not move the position, so undoing it only clears the flag; stepping
        // back would deliver the last character twice.
        if (input->atEnd) {
            input->atEnd = false;
        } else {
            --input->position;
        }
        return 0;
    case ReadRequest::kEndOfInput:
        return input->atEnd ? 1 : 0;
    default:
        return 0;
    }
}

} // namespace

// `format` points just after the '%'; the result is where the format goes on. Invalid
// specifications return early, before `conversion` is set, and ScanfCore stops when it finds 0
// there.
const char* ParseScanSpec(ScanSpec& spec, const char* format) {
    spec = ScanSpec{};
    const char* p = format;
    if (*p == '%') {
        spec.conversion = '%';
        return p + 1;
    }
    if (*p == '*') {
        spec.suppress = 1;
        ++p;
    }
    // A suppressed field may have a width too ("%*2d" skips two digits).
    if (isDigit(*p)) {
        int64_t width = 0;
        while (isDigit(*p)) {
            width = width * 10 + (*p - '0');
            // Clamping at each digit prevents overflow and keeps a written width distinct from
            // kNoWidth.
            if (width > ScanSpec::kNoWidth - 1) {
                width = ScanSpec::kNoWidth - 1;
            }
            ++p;
        }
        spec.width = static_cast<int32_t>(width);
        spec.widthGiven = 1;
    }
    bool invalid = false;
    switch (*p) {
    case 'h':
        if (p[1] == 'h') {
            spec.modifier = ScanSpec::kModHH;
            p += 2;
        } else {
            spec.modifier = ScanSpec::kModH;
            ++p;
        }
        break;
    case 'l':
        if (p[1] == 'l') {
            spec.modifier = ScanSpec::kModLL;
            p += 2;
        } else {
            spec.modifier = ScanSpec::kModL;
            ++p;
        }
        break;
    case 'j':
        spec.modifier = ScanSpec::kModJ;
        ++p;
        break;
    case 'z':
        spec.modifier = ScanSpec::kModZ;
        ++p;
        break;
    case 't':
        spec.modifier = ScanSpec::kModT;
        ++p;
        break;
    case 'L':
        spec.modifier = ScanSpec::kModLongDouble;
        ++p;
        break;
    case 'I':
        // Each chain of comparisons stops at its first mismatch, so a format ending inside the
        // prefix is not read past its terminator.
        if (p[1] == '8') {
            spec.modifier = ScanSpec::kModI8;
            p += 2;
        } else if (p[1] == '1' && p[2] == '6') {
            spec.modifier = ScanSpec::kModI16;
            p += 3;
        } else if (p[1] == '3' && p[2] == '2') {
            spec.modifier = ScanSpec::kModI32;
            p += 3;
        } else if (p[1] == '6' && p[2] == '4') {
            spec.modifier = ScanSpec::kModI64;
            p += 3;
        } else if (p[1] == '1' && p[2] == '2' && p[3] == '8') {
            spec.modifier = ScanSpec::kModI128;
            p += 4;
        } else {
            invalid = true;
            ++p;
        }
        break;
    default:
        break;
    }
    // The terminator is not stepped over, because the caller continues from the returned position.
    if (invalid || *p == 0) {
        return p;
    }
    const char conversion = *p++;
    switch (conversion) {
    case 'a':
    case 'A':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
        if (spec.modifier == ScanSpec::kModL) {
            spec.modifier = ScanSpec::kModDouble;
        } else if (spec.modifier != ScanSpec::kModNone && spec.modifier != ScanSpec::kModLongDouble) {
            return p;
        }
        break;
    case 'c':
    case 'C':
    case 's':
    case 'S': {
        // The upper-case letters mean UTF-16 only when no prefix is given: "%hS" stores bytes.
        const bool upper = conversion == 'C' || conversion == 'S';
        switch (spec.modifier) {
        case ScanSpec::kModNone:
            spec.modifier = upper ? ScanSpec::kModWide : ScanSpec::kModI8;
            break;
        case ScanSpec::kModH:
        case ScanSpec::kModI8:
            spec.modifier = ScanSpec::kModI8;
            break;
        case ScanSpec::kModL:
        case ScanSpec::kModI16:
            spec.modifier = ScanSpec::kModWide;
            break;
        case ScanSpec::kModI32:
            break;
        default:
            return p;
        }
        if (conversion == 's' || conversion == 'S') {
            // Every byte but the white space 0x09-0x0D and 0x20, a word at a time.
            spec.set[0] = ~((uint64_t(0x1F) << 0x09) | (uint64_t(1) << 0x20));
            spec.set[1] = ~uint64_t(0);
            spec.set[2] = ~uint64_t(0);
            spec.set[3] = ~uint64_t(0);
        }
        break;
    }
    case 'b':
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        if (spec.modifier == ScanSpec::kModLongDouble) {
            return p;
        }
        break;
    case '[': {
        switch (spec.modifier) {
        case ScanSpec::kModNone:
        case ScanSpec::kModH:
        case ScanSpec::kModI8:
            spec.modifier = ScanSpec::kModI8;
            break;
        case ScanSpec::kModL:
        case ScanSpec::kModI16:
            spec.modifier = ScanSpec::kModWide;
            break;
        case ScanSpec::kModI32:
            break;
        default:
            return p;
        }
        bool complement = false;
        if (*p == '^') {
            complement = true;
            ++p;
        }
        // A ']' right after the '[' or '^' is a member, not the end: "[]a]" holds ']' and 'a'.
        if (*p == ']') {
            addToSet(spec, ']');
            ++p;
        }
        while (*p != ']') {
            if (*p == 0) {
                return p;
            }
            const unsigned char from = static_cast<unsigned char>(*p);
            // A '-' just before the closing bracket stands for itself, so "[a-]" holds 'a' and
            // '-'.
            if (p[1] == '-' && p[2] != ']' && p[2] != 0) {
                const unsigned char to = static_cast<unsigned char>(p[2]);
                // The counter is wider than a byte, or a range ending at 0xFF would never finish.
                // A reversed range such as "z-a" adds nothing.
                for (unsigned c = from; c <= to; ++c) {
                    addToSet(spec, c);
                }
                p += 3;
            } else {
                addToSet(spec, from);
                ++p;
            }
        }
        ++p;
        // Inverted only once all members are in, so that '^' applies to the whole set.
        if (complement) {
            for (auto& word : spec.set) {
                word = ~word;
            }
        }
        break;
    }
    case 'p':
        // Pointers are read as 64-bit hexadecimal numbers, with or without "0x".
        spec.modifier = ScanSpec::kModI64;
        spec.conversion = 'x';
        return p;
    case 'n':
        break;
    default:
        return p;
    }
    spec.conversion = conversion;
    return p;
}

int32_t ScanfCore(ReadFunction reader, void* context, const char* format, va_list arguments) {
    Input in{reader, context};
    // kBegin is the reader's first request and kEnd its last. The loop is left only by `break` or
    // at the end of the format, so both are sent on every path.
    reader(ReadRequest::kBegin, 0, context);
    int32_t assigned = 0;
    bool invalidUtf8 = false;
    const char* f = format;
    while (*f != 0) {
        const unsigned char fc = static_cast<unsigned char>(*f);
        if (isSpace(fc)) {
            while (isSpace(static_cast<unsigned char>(*f))) {
                ++f;
            }
            // White space in the format matches any amount of it in the input, including none.
            in.giveBack(in.skipSpace());
            continue;
        }
        if (fc != '%') {
            const int c = in.get();
            // At the end of input `c` is -1, which equals no format byte, so the scan stops here
            // too.
            if (c != fc) {
                in.giveBack(c);
                break;
            }
            ++f;
            continue;
        }
        ScanSpec spec;
        f = ParseScanSpec(spec, f + 1);
        if (spec.conversion == 0) {
            break;
        }
        // A field that would store text needs a width: the destination's size is not known otherwise.
        const bool isText = spec.conversion == 's' || spec.conversion == 'S' || spec.conversion == '[';
        if (isText && !spec.suppress && !spec.widthGiven) {
            break;
        }
        void* destination = nullptr;
        // A suppressed field takes no argument: "%*d %d" uses one pointer.
        if (spec.conversion != '%' && !spec.suppress) {
            destination = va_arg(arguments, void*);
        }
        // `%n` reads nothing, so it is exempt and still works at the end of input: "%d%n" on "42"
        // stores 42 and 2.
        if (spec.conversion != 'n' && (reader(ReadRequest::kReadError, 0, context) != 0 ||
                                       reader(ReadRequest::kEndOfInput, 0, context) != 0)) {
            break;
        }
        bool stop = false;
        switch (spec.conversion) {
        case '%': {
            const int c = in.skipSpace();
            if (c != '%') {
                in.giveBack(c);
                stop = true;
            }
            break;
        }
        // Not counted in `assigned`, so the result covers converted fields only.
        case 'n':
            if (destination != nullptr) {
                storeInteger(destination, spec.modifier, static_cast<uint64_t>(in.consumed));
            }
            break;
        case 'c':
        case 'C': {
            // Unlike `%s`, this neither skips white space first nor writes a terminator; without a
            // width it reads one character.
            const int32_t width = spec.widthGiven ? spec.width : 1;
            int32_t count = 0;
            while (count < width) {
                const int c = in.get();
                if (c < 0) {
                    in.giveBack(c);
                    break;
                }
                if (destination != nullptr) {
                    if (spec.modifier == ScanSpec::kModI8) {
                        static_cast<unsigned char*>(destination)[count] = static_cast<unsigned char>(c);
                    } else if (spec.modifier == ScanSpec::kModI32) {
                        static_cast<char32_t*>(destination)[count] = static_cast<char32_t>(c);
                    } else {
                        static_cast<char16_t*>(destination)[count] = static_cast<char16_t>(c);
                    }
                }
                ++count;
            }
            // Input that ends before the full width still counts as a match if at least one
            // character was read.
            if (count == 0) {
                stop = true;
            } else if (destination != nullptr) {
                ++assigned;
            }
            break;
        }
        case 's':
        case 'S':
        case '[': {
            // A set does not skip white space, since it may itself contain the blank.
            if (spec.conversion != '[') {
                in.giveBack(in.skipSpace());
            }
            const FieldResult result = readSet(in, spec, destination);
            if (result == FieldResult::kInvalidUtf8) {
                invalidUtf8 = true;
                stop = true;
            } else if (result == FieldResult::kStop) {
                stop = true;
            } else if (destination != nullptr) {
                ++assigned;
            }
            break;
        }
        case 'b':
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            int base = 10;
            if (spec.conversion == 'x' || spec.conversion == 'X') {
                base = 16;
            } else if (spec.conversion == 'i') {
                // Base 0 lets readInteger choose by the prefix.
                base = 0;
            } else if (spec.conversion == 'b') {
                base = 2;
            } else if (spec.conversion == 'o') {
                base = 8;
            }
            uint64_t value = 0;
            if (!readInteger(in, spec.width, base, value)) {
                stop = true;
            } else if (destination != nullptr) {
                storeInteger(destination, spec.modifier, value);
                ++assigned;
            }
            break;
        }
        case 'a':
        case 'A':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': {
            double value = 0;
            if (!readFloat(in, spec.width, spec.decimalPoint, value)) {
                stop = true;
            } else if (destination != nullptr) {
                if (spec.modifier == ScanSpec::kModNone) {
                    *static_cast<float*>(destination) = static_cast<float>(value);
                } else {
                    *static_cast<double*>(destination) = value;
                }
                ++assigned;
            }
            break;
        }
        default:
            stop = true;
            break;
        }
        if (stop) {
            break;
        }
    }
    const int32_t readError = reader(ReadRequest::kReadError, 0, context);
    reader(ReadRequest::kEnd, 0, context);
    // Invalid UTF-8 outweighs the fields already assigned, whose values nevertheless remain in the
    // caller's variables.
    if (invalidUtf8) {
        return -1;
    }
    // After a read error the count is still returned if at least one field was assigned.
    if (assigned == 0 && readError != 0) {
        return -1;
    }
    return assigned;
}

// `text` must be null-terminated, as readString finds the end by that alone. The caller has to end
// `arguments` itself, as Sscanf does.
int32_t Vsscanf(const char* text, const char* format, va_list arguments) {
    StringInput input{reinterpret_cast<const unsigned char*>(text)};
    return ScanfCore(readString, &input, format, arguments);
}

int32_t Sscanf(const char* text, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int32_t result = Vsscanf(text, format, arguments);
    va_end(arguments);
    return result;
}

} // namespace Vey::StdC
