/*
 * Formats printf-style text for 8-bit and 16-bit formats with one templated engine. Engine::run
 * walks the format: literal runs go straight to a sink, and at a percent sign parseSpec fills a
 * FormatSpec that convert turns into text. The sink discards the units, copies them into a bounded
 * buffer or hands them to a callback, and aborts the run by returning false. The engine counts
 * units in mTotal before the sink sees them, so a cut buffer still reports the full length.
 * parseSpec and convert share one va_list, so arguments must be taken in format order and at the
 * right size.
 */
#include "base/stdc/StdCPrintf.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/stdc/StdCString.h"

namespace Vey::StdC {

namespace {

// Every field is built in a buffer of this many units; width and precision limits keep it inside.
constexpr int kFieldUnits = 3608;
// Fixed notation of the largest double with the largest precision, grouped, with sign.
constexpr int kFloatChars = 1 + 309 + 103 + 1 + FormatSpec::kMaxField + 16;

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

// Works for both character types and ignores the locale, unlike the C library's classification
// calls, which also need the value in unsigned char range.
template <typename Char>
inline bool isDigit(Char c) {
    return c >= '0' && c <= '9';
}

// Reads one specification. `format` must point at the percent sign; the result points just past
// the conversion letter, or at the terminator when the format ends early. Star widths and
// precisions are taken from `arguments` here, before convert takes the value itself, which is the
// order in which callers pass them. A specification that cannot be honoured comes back with
// conversion 0 and its letter in invalidLetter.
template <typename Char>
const Char* parseSpec(FormatSpec& spec, const Char* format, va_list* arguments) {
    spec = FormatSpec{};
    // The plain forms are the common ones.
    switch (format[1]) {
    // Precision 1 is what the long path below also gives an integer without a precision: it makes
    // a zero value print as one digit instead of nothing.
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
        spec.precision = 1;
        spec.conversion = format[1];
        return format + 2;
    case 's':
        // The same choice the long path makes for a lower-case s: the argument has the width of
        // the format's own characters.
        spec.modifier = sizeof(Char) == 1 ? FormatSpec::kModI8 : FormatSpec::kModWide;
        spec.conversion = 's';
        return format + 2;
    default:
        break;
    }
    bool invalid = false;
    const Char* p = format + 1;

    // Flags may come in any order and may repeat, so conflicts are settled by rank, not by
    // position: plus beats space, and minus beats zero. Both "%-05d" and "%0-5d" end up
    // left-aligned.
    for (;; ++p) {
        const Char c = *p;
        if (c == ' ') {
            if (spec.signMode != FormatSpec::kSignAlways) {
                spec.signMode = FormatSpec::kSignSpace;
            }
        } else if (c == '+') {
            spec.signMode = FormatSpec::kSignAlways;
        } else if (c == '#') {
            spec.alternative = true;
        } else if (c == '\'') {
            spec.grouping = true;
        } else if (c == '-') {
            spec.alignment = FormatSpec::kAlignLeft;
        } else if (c == '0') {
            if (spec.alignment != FormatSpec::kAlignLeft) {
                spec.alignment = FormatSpec::kAlignZeroFill;
            }
        } else {
            break;
        }
    }

    if (*p == '*') {
        ++p;
        // Held in 64 bits because the negation below would overflow an int for the most negative
        // argument. A negative width means left alignment with the absolute value as width.
        int64_t width = va_arg(*arguments, int);
        if (width < 0) {
            spec.alignment = FormatSpec::kAlignLeft;
            width = -width;
        }
        if (width > FormatSpec::kMaxField) {
            invalid = true;
        } else {
            spec.width = static_cast<int32_t>(width);
        }
    } else if (isDigit(*p)) {
        int64_t width = 0;
        // Accumulation stops once the value is past the limit, so a very long run of digits cannot
        // overflow. The remaining digits are still consumed, or they would be taken for the
        // conversion letter.
        while (isDigit(*p)) {
            if (width <= FormatSpec::kMaxField) {
                width = width * 10 + (*p - '0');
            }
            ++p;
        }
        if (width > FormatSpec::kMaxField) {
            invalid = true;
        } else {
            spec.width = static_cast<int32_t>(width);
        }
    }

    if (*p == '.') {
        ++p;
        if (*p == '*') {
            ++p;
            const int precision = va_arg(*arguments, int);
            // kNoPrecision marks an absent precision, so an argument that happens to equal it is
            // lowered by one to stay recognisable as explicit.
            spec.precision = precision < 0                           ? 0
                             : precision == FormatSpec::kNoPrecision ? precision - 1
                                                                     : precision;
        } else {
            // A point without digits leaves this at 0, which is an explicit precision of zero and
            // not the same as none. Large values are capped one below the marker for the same
            // reason as above.
            int64_t precision = 0;
            while (isDigit(*p)) {
                if (precision < FormatSpec::kNoPrecision) {
                    precision = precision * 10 + (*p - '0');
                }
                ++p;
            }
            spec.precision = static_cast<int32_t>(
                precision >= FormatSpec::kNoPrecision ? FormatSpec::kNoPrecision - 1 : precision);
        }
    }

    // Length modifiers only record a size here. Whether the size suits the conversion is decided
    // at the letter, since 'h' or 'l' means one thing for an integer and another for a string.
    switch (*p) {
    case 'h':
        if (p[1] == 'h') {
            spec.modifier = FormatSpec::kModHH;
            p += 2;
        } else {
            spec.modifier = FormatSpec::kModH;
            ++p;
        }
        break;
    case 'l':
        if (p[1] == 'l') {
            spec.modifier = FormatSpec::kModLL;
            p += 2;
        } else {
            spec.modifier = FormatSpec::kModL;
            ++p;
        }
        break;
    case 'q':
        spec.modifier = FormatSpec::kModLL;
        ++p;
        break;
    case 'j':
        spec.modifier = FormatSpec::kModJ;
        ++p;
        break;
    case 'z':
        spec.modifier = FormatSpec::kModZ;
        ++p;
        break;
    case 't':
        spec.modifier = FormatSpec::kModT;
        ++p;
        break;
    case 'L':
        spec.modifier = FormatSpec::kModLongDouble;
        ++p;
        break;
    case 'I':
        if (p[1] == '8') {
            spec.modifier = FormatSpec::kModI8;
            p += 2;
        } else if (p[1] == '1' && p[2] == '6') {
            spec.modifier = FormatSpec::kModI16;
            p += 3;
        } else if (p[1] == '3' && p[2] == '2') {
            spec.modifier = FormatSpec::kModI32;
            p += 3;
        } else if (p[1] == '6' && p[2] == '4') {
            spec.modifier = FormatSpec::kModI64;
            p += 3;
        } else if (p[1] == '1' && p[2] == '2' && p[3] == '8') {
            spec.modifier = FormatSpec::kModI128;
            p += 4;
        } else {
            // An unknown size such as I7 is invalid, but the conversion letter after it still names
            // an argument that must be taken, or every later conversion would read its neighbour's.
            ++p;
            while (isDigit(*p)) {
                ++p;
            }
            spec.conversion = 0;
            // Stay on the terminator instead of stepping over it: run() continues from the
            // returned position and must find the end of the format there.
            if (*p == 0) {
                return p;
            }
            spec.invalidLetter = static_cast<int32_t>(*p);
            return p + 1;
        }
        break;
    default:
        break;
    }

    const Char letter = *p;
    // The format ended inside a specification. Conversion 0 makes convert() print the incomplete
    // text as it stands, and the returned pointer lets run() stop at the terminator.
    if (letter == 0) {
        spec.conversion = 0;
        return p;
    }
    ++p;
    spec.conversion = static_cast<int32_t>(letter);
    const bool narrowEngine = sizeof(Char) == 1;

    switch (letter) {
    case 'c':
    case 'C':
    case 's':
    case 'S': {
        // Zero filling applies to numbers only; text asked for with a zero flag is padded with
        // spaces on the left.
        if (spec.alignment == FormatSpec::kAlignZeroFill) {
            spec.alignment = FormatSpec::kAlignRight;
        }
        const bool upper = letter == 'C' || letter == 'S';
        switch (spec.modifier) {
        case FormatSpec::kModNone:
            // Lower case means the engine's own character width, upper case the other one. In the
            // 8-bit engine %s reads 8-bit text and %S 16-bit text; in the 16-bit engine %s reads
            // 16-bit text and %S 8-bit text.
            spec.modifier = (upper == narrowEngine) ? FormatSpec::kModWide : FormatSpec::kModI8;
            break;
        case FormatSpec::kModH:
        case FormatSpec::kModI8:
            spec.modifier = FormatSpec::kModI8;
            break;
        case FormatSpec::kModL:
        case FormatSpec::kModI16:
            spec.modifier = FormatSpec::kModWide;
            break;
        // Kept as it is: string() reads a modifier that is neither kModI8 nor kModWide as
        // four-byte units.
        case FormatSpec::kModI32:
            break;
        default:
            invalid = true;
            break;
        }
        break;
    }
    case 'g':
    case 'G':
        // For g the precision counts significant digits, and formatDouble passes precision - 1 to
        // the conversion, so zero has to become one.
        if (spec.precision == 0) {
            spec.precision = 1;
        }
        [[fallthrough]];
    case 'a':
    case 'A':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
        if (spec.precision == FormatSpec::kNoPrecision) {
            spec.precision = 6;
        }
        break;
    case 'p':
        // Pointers are printed as 64-bit lower-case hexadecimal with at least two digits,
        // replacing a precision written in the format. A null pointer gives "00" and the value 5
        // gives "05". Because the precision now counts as explicit, the branch below turns zero
        // filling into space padding.
        spec.conversion = 'x';
        spec.modifier = FormatSpec::kModI64;
        spec.precision = 2;
        [[fallthrough]];
    case 'b':
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        if (spec.precision == FormatSpec::kNoPrecision) {
            // An explicit precision already fixes the number of digits, so the zero flag is
            // dropped: "%08.3d" of 5 gives five spaces and "005".
            spec.precision = 1;
        } else if (spec.alignment == FormatSpec::kAlignZeroFill) {
            spec.alignment = FormatSpec::kAlignRight;
        }
        break;
    case 'n':
    case '%':
        break;
    default:
        invalid = true;
        break;
    }
    // Number buffers have a fixed size based on kMaxField, so a larger precision must not reach
    // them. Strings are exempt because their precision only limits how much text is taken.
    if (spec.precision != FormatSpec::kNoPrecision && spec.precision > FormatSpec::kMaxField &&
        letter != 's' && letter != 'S') {
        invalid = true;
    }
    if (invalid) {
        // The letter moves to invalidLetter, where skipArgument() finds it. Conversion 0 makes
        // convert() print the specification's own text, while the argument is still consumed so
        // that later conversions stay aligned.
        spec.invalidLetter = spec.conversion;
        spec.conversion = 0;
    }
    return p;
}

// Digits of a floating-point value in the engine's rules; returns the length written to `out`
// (sign included) and sets `signLength` to 1 when the text starts with a sign or space.
int formatDouble(const FormatSpec& spec, double value, char* out, int* signLength) {
    const int conversion = spec.conversion;
    const bool upper = conversion == 'E' || conversion == 'F' || conversion == 'G' || conversion == 'A';
    char* p = out;
    // signbit also catches negative zero, which a comparison with 0 would miss, so -0.0 prints
    // with its minus sign. From here on the value has no sign and the digit code need not deal
    // with one.
    if (std::signbit(value)) {
        *p++ = '-';
        value = -value;
    } else if (spec.signMode == FormatSpec::kSignAlways) {
        *p++ = '+';
    } else if (spec.signMode == FormatSpec::kSignSpace) {
        *p++ = ' ';
    }
    *signLength = static_cast<int>(p - out);
    char* const last = out + kFloatChars;

    // These have no digits, so precision and the alternative form do not apply. The sign is
    // already written, so negative infinity gives "-inf".
    if (std::isnan(value) || std::isinf(value)) {
        const char* text = std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        std::memcpy(p, text, 3);
        return static_cast<int>(p + 3 - out);
    }

    const int precision = spec.precision;
    const bool alternative = spec.alternative;
    // Opens a one-character gap at `at` for the decimal point and returns the new end. Pointers at
    // or after `at` are then one too low, which is why callers step theirs forward.
    auto addPointBefore = [&](char* at, char* end) {
        std::memmove(at + 1, at, static_cast<size_t>(end - at));
        *at = static_cast<char>(spec.decimalPoint);
        return end + 1;
    };

    if (conversion == 'e' || conversion == 'E') {
        char* end = std::to_chars(p, last, value, std::chars_format::scientific, precision).ptr;
        char* e = static_cast<char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
        // With precision 0 the conversion writes no point, but the alternative form demands one:
        // 3.0 becomes "3e+00" and then "3.e+00". The exponent letter has moved by one, so `e` must
        // follow before the upper-case step writes to it.
        if (precision == 0 && alternative) {
            end = addPointBefore(e, end);
            ++e;
        }
        if (upper) {
            *e = 'E';
        }
        return static_cast<int>(end - out);
    }

    if (conversion == 'f' || conversion == 'F') {
        char* end = std::to_chars(p, last, value, std::chars_format::fixed, precision).ptr;
        if (precision == 0 && alternative) {
            *end++ = static_cast<char>(spec.decimalPoint);
        }
        if (spec.grouping) {
            char* point = p;
            while (point != end && *point != '.') {
                ++point;
            }
            const int integerDigits = static_cast<int>(point - p);
            // A separator goes before each full group of three except at the very front: 6 digits
            // need one, 7 digits need two, and 3 digits none.
            const int separators = (integerDigits - 1) / 3;
            if (separators > 0) {
                // The fraction moves first to make room, then the integer digits are copied from
                // right to left within the same buffer. The destination never falls behind the
                // source, so no digit is overwritten before it is read. 1234567.5 has 7 integer
                // digits, so ".5" moves by 2 and the copy writes 765, a separator, 432, a
                // separator and 1, backwards.
                std::memmove(point + separators, point, static_cast<size_t>(end - point));
                end += separators;
                char* dst = point + separators;
                const char* src = point;
                int count = 0;
                while (src != p) {
                    if (count == 3) {
                        *--dst = static_cast<char>(spec.groupSeparator);
                        count = 0;
                    }
                    *--dst = *--src;
                    ++count;
                }
            }
        }
        return static_cast<int>(end - out);
    }

    // g, G, a, A: the exponent of the value rounded to `precision` significant digits picks the form.
    char scratch[32 + FormatSpec::kMaxField];
    // A trial conversion finds the exponent after rounding, which may differ from that of the raw
    // value. At precision 6, 999999.5 rounds to 1.00000e+06, so its exponent is 6 and not 5.
    char* scratchEnd =
        std::to_chars(scratch, scratch + sizeof(scratch), value, std::chars_format::scientific, precision - 1)
            .ptr;
    const char* e =
        static_cast<const char*>(std::memchr(scratch, 'e', static_cast<size_t>(scratchEnd - scratch)));
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(e + (e[1] == '+' ? 2 : 1), scratchEnd, exponent);
    char* end = nullptr;
    char* mantissaEnd = nullptr;
    // Values with an exponent from -4 up to precision - 1 use fixed notation, the others keep the
    // exponent form. The scratch text already has the right digits for the latter and is copied
    // rather than converted again.
    if (exponent < -4 || exponent >= precision) {
        const size_t mantissa = static_cast<size_t>(e - scratch);
        std::memcpy(p, scratch, static_cast<size_t>(scratchEnd - scratch));
        end = p + (scratchEnd - scratch);
        mantissaEnd = p + mantissa;
        // One significant digit comes without a point, so the alternative form inserts one between
        // the digit and the exponent.
        if (alternative && precision == 1) {
            end = addPointBefore(mantissaEnd, end);
            ++mantissaEnd;
        }
        *mantissaEnd = conversion == 'g' ? 'e' : 'E';
    } else {
        // Turns significant digits into digits after the point. At precision 6, 0.0001 has
        // exponent -4 and gets 6 - 1 + 4 = 9 decimals: "0.000100000", trimmed below to "0.0001".
        end = std::to_chars(p, last, value, std::chars_format::fixed, precision - 1 - exponent).ptr;
        if (alternative && precision - 1 - exponent == 0) {
            *end++ = static_cast<char>(spec.decimalPoint);
        }
        mantissaEnd = end;
    }
    // Without the alternative form trailing zeros of the fraction go, and the point too if nothing
    // follows it. The search for a point protects whole numbers: "100" must not become "1". It
    // also guarantees that the loop below stops, at the latest at the point.
    if (!alternative && std::memchr(p, '.', static_cast<size_t>(mantissaEnd - p)) != nullptr) {
        char* cut = mantissaEnd;
        while (cut[-1] == '0') {
            --cut;
        }
        if (cut[-1] == '.') {
            --cut;
        }
        if (cut != mantissaEnd) {
            // Closes the gap by moving the exponent part down: "1.00000e+06" becomes "1e+06". In
            // fixed notation nothing follows the mantissa and the move copies zero bytes.
            std::memmove(cut, mantissaEnd, static_cast<size_t>(end - mantissaEnd));
            end -= mantissaEnd - cut;
        }
    }
    return static_cast<int>(end - out);
}

// A string argument of any width, read one character at a time.
struct SourceText {
    const void* text;
    int width; // 1, 2 or 4 bytes per unit
    size_t position = 0;

    // Next character as code point; false at the end or at invalid input.
    bool next(uint32_t* codePoint) {
        // UTF-8 takes a varying number of bytes per character, so the position advances by what
        // the decoder used. A result of zero or less ends the text, and what was read before it is
        // kept.
        if (width == 1) {
            const unsigned char* bytes = static_cast<const unsigned char*>(text) + position;
            const int used = DecodeUtf8(bytes, kUntilTerminator, codePoint);
            if (used <= 0) {
                return false;
            }
            position += static_cast<size_t>(used);
            return true;
        }
        const uint32_t unit = width == 2
                                  ? static_cast<const char16_t*>(text)[position]
                                  : static_cast<uint32_t>(static_cast<const char32_t*>(text)[position]);
        // Besides the terminator, a unit with all 32 bits set ends the text. Only four-byte text
        // can contain that value.
        if (unit == 0 || unit == 0xFFFFFFFFu) {
            return false;
        }
        ++position;
        *codePoint = unit;
        return true;
    }
};

// The unnamed pointer parameter is a tag that is never read; it lets transcode() pick the overload
// by its output character type. This one writes one to four bytes of UTF-8, so `out` needs room
// for four. 0x20AC, for example, gives E2 82 AC.
inline int encodeFor(char*, uint32_t value, char* out) {
    if (value < 0x80) {
        out[0] = static_cast<char>(value);
        return 1;
    }
    if (value < 0x800) {
        out[0] = static_cast<char>(0xC0 | (value >> 6));
        out[1] = static_cast<char>(0x80 | (value & 0x3F));
        return 2;
    }
    if (value < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (value >> 12));
        out[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (value & 0x3F));
        return 3;
    }
    if (value < 0x200000) {
        out[0] = static_cast<char>(0xF0 | (value >> 18));
        out[1] = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (value & 0x3F));
        return 4;
    }
    // Values too large for four bytes are replaced by U+FFFD, the replacement character, in its
    // three-byte form.
    out[0] = static_cast<char>(0xEF);
    out[1] = static_cast<char>(0xBF);
    out[2] = static_cast<char>(0xBD);
    return 3;
}

inline int encodeFor(char16_t*, uint32_t value, char16_t* out) {
    out[0] = static_cast<char16_t>(value);
    return 1;
}

// Runs one format string against one sink. A Sink offers write(text, count) and fill(character,
// count), both returning false to stop the run. The engine keeps a reference to the sink, so the
// sink must outlive it, and mTotal is never reset, so an engine serves a single run.
template <typename Char, typename Sink>
class Engine {
public:
    explicit Engine(Sink& sink) : mSink(sink) {}

    // Total units formatted, or -1 when the sink aborted.
    int64_t run(const Char* format, va_list* arguments) {
        const Char* p = format;
        for (;;) {
            const Char* literal = p;
            p = findPercent(p);
            // Empty runs are not sent, so a callback sink gets no zero-length write between two
            // adjacent conversions.
            if (p != literal && !emit(literal, static_cast<size_t>(p - literal))) {
                return -1;
            }
            if (*p == 0) {
                return mTotal;
            }
            FormatSpec spec;
            // `p` stays at the percent sign because convert() needs the start of the specification
            // to print it unchanged when it is invalid.
            const Char* after = parseSpec(spec, p, arguments);
            if (!convert(spec, p, after, arguments)) {
                return -1;
            }
            p = after;
        }
    }

private:
    static const Char* findPercent(const Char* p) {
        if constexpr (sizeof(Char) == 1) {
            // Literal runs between conversions are mostly short: look at a few bytes before calling out.
            for (int i = 0; i < 16; ++i, ++p) {
                if (*p == '%' || *p == 0) {
                    return p;
                }
            }
            // Unlike strchr, this returns the terminator rather than null when there is no percent
            // sign, so run() needs only one test for the end.
            return strchrnul(p, '%');
        } else {
            while (*p != 0 && *p != '%') {
                ++p;
            }
            return p;
        }
    }

    // Counts before writing, and whether or not the sink keeps the units. This is why a bounded
    // buffer that dropped text still leads to the full length as result.
    bool emit(const Char* text, size_t count) {
        mTotal += static_cast<int64_t>(count);
        return mSink.write(text, count);
    }
    bool fill(Char c, size_t count) {
        mTotal += static_cast<int64_t>(count);
        return mSink.fill(c, count);
    }

    // Pads a field of `length` units whose first `signLength` units are a sign.
    bool field(const FormatSpec& spec, const Char* text, size_t length, size_t signLength) {
        // Width is a minimum: longer text is passed on whole and never cut. This test also keeps
        // the subtraction below from wrapping around.
        const size_t width = static_cast<size_t>(spec.width);
        if (length >= width) {
            return emit(text, length);
        }
        const size_t pad = width - length;
        switch (spec.alignment) {
        case FormatSpec::kAlignLeft:
            return emit(text, length) && fill(' ', pad);
        case FormatSpec::kAlignZeroFill:
            // The zeros go between the sign and the digits: "-1.5" in a field of 8 becomes
            // "-00001.5". Padding in front of the sign would give "0000-1.5".
            return (signLength == 0 || emit(text, signLength)) && fill('0', pad) &&
                   emit(text + signLength, length - signLength);
        default:
            return fill(' ', pad) && emit(text, length);
        }
    }

    bool convert(const FormatSpec& spec, const Char* start, const Char* after, va_list* arguments) {
        switch (spec.conversion) {
        case 0:
            // The argument is skipped even though only the specification's text is printed,
            // otherwise the next conversion would read it as its own.
            skipArgument(spec, arguments);
            return emit(start, static_cast<size_t>(after - start));
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'b':
            return integer(spec, arguments);
        case 's':
        case 'S':
            return string(spec, arguments);
        case 'c':
        case 'C': {
            // Character types smaller than int are promoted when passed through an ellipsis, so
            // int is the type to ask for here.
            const int value = va_arg(*arguments, int);
            // An 8-bit character stays one byte even when it arrives sign-extended.
            const Char c = static_cast<Char>(spec.modifier == FormatSpec::kModI8 ? (value & 0xFF) : value);
            return field(spec, &c, 1, 0);
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return floating(spec, arguments);
        case 'n':
            // Prints nothing, so field width and alignment play no part and the sink is not
            // involved.
            storeCount(spec, arguments);
            return true;
        case '%': {
            const Char c = '%';
            return field(spec, &c, 1, 0);
        }
        default:
            return emit(start, static_cast<size_t>(after - start));
        }
    }

    // Takes the argument an invalid specification's letter names; unknown letters name none.
    static void skipArgument(const FormatSpec& spec, va_list* arguments) {
        // The grouping by modifier must stay in step with integer(): a 64-bit or 128-bit argument
        // taken at the wrong size would shift the arguments after it.
        switch (spec.invalidLetter) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'b':
        case 'p':
            switch (spec.modifier) {
            case FormatSpec::kModLL:
            case FormatSpec::kModJ:
            case FormatSpec::kModZ:
            case FormatSpec::kModT:
            case FormatSpec::kModI64:
                (void)va_arg(*arguments, unsigned long long);
                break;
            case FormatSpec::kModI128:
                (void)va_arg(*arguments, unsigned __int128);
                break;
            default:
                (void)va_arg(*arguments, unsigned);
                break;
            }
            break;
        case 'c':
        case 'C':
            (void)va_arg(*arguments, int);
            break;
        case 's':
        case 'S':
        case 'n':
            (void)va_arg(*arguments, const void*);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            (void)va_arg(*arguments, double);
            break;
        default:
            break;
        }
    }

    // Stores the number of units formatted so far through the pointer argument, whose target size
    // follows the modifier. The number includes units that a bounded sink has dropped, and
    // narrower targets receive a truncated value.
    void storeCount(const FormatSpec& spec, va_list* arguments) {
        switch (spec.modifier) {
        case FormatSpec::kModHH:
        case FormatSpec::kModI8:
            *va_arg(*arguments, signed char*) = static_cast<signed char>(mTotal);
            break;
        case FormatSpec::kModH:
        case FormatSpec::kModI16:
            *va_arg(*arguments, short*) = static_cast<short>(mTotal);
            break;
        case FormatSpec::kModLL:
        case FormatSpec::kModJ:
        case FormatSpec::kModZ:
        case FormatSpec::kModT:
        case FormatSpec::kModI64:
            *va_arg(*arguments, long long*) = mTotal;
            break;
        default:
            *va_arg(*arguments, int*) = static_cast<int>(mTotal);
            break;
        }
    }

    // Splits the argument into a magnitude and a sign, writes the digits from the right end of a
    // buffer towards the left, then puts zeros, prefix and sign in front of them. field() adds
    // whatever padding is still missing.
    bool integer(const FormatSpec& spec, va_list* arguments) {
        const int conversion = spec.conversion;
        const bool isSigned = conversion == 'd' || conversion == 'i';
        uint64_t magnitude = 0;
        bool negative = false;
        switch (spec.modifier) {
        case FormatSpec::kModLL:
        case FormatSpec::kModJ:
        case FormatSpec::kModZ:
        case FormatSpec::kModT:
        case FormatSpec::kModI64: {
            const unsigned long long v = va_arg(*arguments, unsigned long long);
            magnitude = v;
            if (isSigned && static_cast<long long>(v) < 0) {
                negative = true;
                // Negating in unsigned arithmetic is defined for every value. The most negative
                // 64-bit number yields the magnitude 2^63, which a signed negation could not
                // represent.
                magnitude = 0 - magnitude;
            }
            break;
        }
        case FormatSpec::kModI128: {
            const unsigned __int128 v = va_arg(*arguments, unsigned __int128);
            magnitude = static_cast<uint64_t>(v);
            if (isSigned && static_cast<__int128>(v) < 0) {
                negative = true;
                magnitude = static_cast<uint64_t>(0 - v);
            }
            break;
        }
        default: {
            const unsigned v = va_arg(*arguments, unsigned);
            if (isSigned) {
                int s = static_cast<int>(v);
                // Small integers arrive promoted to int, so they are cut back to the size the
                // modifier names: "%hhd" of 255 prints -1, and "%hhu" of -1 prints 255.
                if (spec.modifier == FormatSpec::kModHH || spec.modifier == FormatSpec::kModI8) {
                    s = static_cast<signed char>(s);
                } else if (spec.modifier == FormatSpec::kModH || spec.modifier == FormatSpec::kModI16) {
                    s = static_cast<short>(s);
                }
                negative = s < 0;
                // The value is widened to 64 bits before it is negated, so the most negative int
                // gives 2147483648 instead of overflowing.
                magnitude =
                    negative ? 0 - static_cast<uint64_t>(static_cast<int64_t>(s)) : static_cast<uint64_t>(s);
            } else {
                unsigned u = v;
                if (spec.modifier == FormatSpec::kModHH || spec.modifier == FormatSpec::kModI8) {
                    u = static_cast<unsigned char>(u);
                } else if (spec.modifier == FormatSpec::kModH || spec.modifier == FormatSpec::kModI16) {
                    u = static_cast<unsigned short>(u);
                }
                magnitude = u;
            }
            break;
        }
        }

        // Digits come out with the lowest first, so filling from the end puts them in reading
        // order without a reversal. `p` is the first used unit, and the text always runs from `p`
        // to `end`.
        Char buffer[kFieldUnits];
        Char* const end = buffer + kFieldUnits;
        Char* p = end;
        const bool alternative = spec.alternative;
        int precision = spec.precision;
        if (spec.alignment == FormatSpec::kAlignZeroFill) {
            // Zero filling is done as a precision, less the room that a sign or a two-character
            // prefix takes. "%#08x" of 42 gets 8 - 2 = 6 digits, giving "0x00002a". A signed value
            // printed without a sign ends one short, and field() supplies that last zero.
            precision = spec.width;
            if (isSigned) {
                precision -= 1;
            } else if (alternative && conversion != 'o' && conversion != 'u') {
                precision -= 2;
            }
            if (precision < 1) {
                precision = 1;
            }
        }

        // The digit loops below write nothing for zero; the precision step after the switch
        // supplies its digit. That is how an explicit precision of 0 lets the value 0 print as no
        // digits.
        uint64_t v = magnitude;
        switch (conversion) {
        case 'x':
        case 'X': {
            const char* digits = conversion == 'x' ? kLowerDigits : kUpperDigits;
            while (v != 0) {
                *--p = static_cast<Char>(digits[v & 15]);
                v >>= 4;
            }
            break;
        }
        case 'o':
            while (v != 0) {
                *--p = static_cast<Char>('0' + (v & 7));
                v >>= 3;
            }
            break;
        case 'b':
            while (v != 0) {
                *--p = static_cast<Char>('0' + (v & 1));
                v >>= 1;
            }
            break;
        default:
            if (spec.grouping) {
                int count = 0;
                while (v != 0) {
                    // The separator is written only when a further digit is about to follow, so a
                    // number of exactly three or six digits does not start with one.
                    if (count == 3) {
                        *--p = static_cast<Char>(spec.groupSeparator);
                        count = 0;
                    }
                    *--p = static_cast<Char>('0' + v % 10);
                    v /= 10;
                    ++count;
                }
            } else {
                // Four digits per step shortens the chain of 64-bit divisions.
                while (v >= 10000) {
                    // For 1234567, q is 123 and r is 4567, which splits into the pairs 45 and 67.
                    // Indexes are doubled because a pair takes two table entries. Writing all four
                    // digits keeps inner zeros: an r of 7 gives "0007".
                    const uint64_t q = v / 10000;
                    const unsigned r = static_cast<unsigned>(v - q * 10000);
                    v = q;
                    const unsigned hi = (r / 100) * 2;
                    const unsigned lo = (r % 100) * 2;
                    p -= 4;
                    p[0] = static_cast<Char>(kDigitPairs[hi]);
                    p[1] = static_cast<Char>(kDigitPairs[hi + 1]);
                    p[2] = static_cast<Char>(kDigitPairs[lo]);
                    p[3] = static_cast<Char>(kDigitPairs[lo + 1]);
                }
                // Fewer than five digits are left. They are taken in pairs until one or two
                // remain, and the last step avoids a leading zero by treating a single digit
                // separately.
                while (v >= 100) {
                    const unsigned pair = static_cast<unsigned>(v % 100) * 2;
                    v /= 100;
                    *--p = static_cast<Char>(kDigitPairs[pair + 1]);
                    *--p = static_cast<Char>(kDigitPairs[pair]);
                }
                if (v >= 10) {
                    *--p = static_cast<Char>(kDigitPairs[v * 2 + 1]);
                    *--p = static_cast<Char>(kDigitPairs[v * 2]);
                } else if (v != 0) {
                    *--p = static_cast<Char>('0' + v);
                }
            }
            break;
        }
        // Pads with zeros up to the precision, before prefix and sign, which do not count as
        // digits.
        while (end - p < precision) {
            *--p = '0';
        }
        // Reached with no digits when both value and precision are 0. The alternative form still
        // shows a zero, and this also ensures that the octal test below has a character to look
        // at.
        if (p == end && alternative) {
            *--p = '0';
        }
        // The octal prefix is a single leading zero, so it is added only when the precision or the
        // value has not already produced one.
        if (conversion == 'o' && alternative && *p != '0') {
            *--p = '0';
        }
        if (alternative && (conversion == 'x' || conversion == 'X' || conversion == 'b')) {
            *--p = static_cast<Char>(conversion == 'b' ? 'b' : conversion);
            *--p = '0';
        }
        // Signs are written last so that they stand in front of everything else. Unsigned
        // conversions ignore the plus and space flags. The length tells field() where zero padding
        // may begin.
        size_t signLength = 0;
        if (isSigned) {
            if (negative) {
                *--p = '-';
                signLength = 1;
            } else if (spec.signMode == FormatSpec::kSignAlways) {
                *--p = '+';
                signLength = 1;
            } else if (spec.signMode == FormatSpec::kSignSpace) {
                *--p = ' ';
                signLength = 1;
            }
        }
        return field(spec, p, static_cast<size_t>(end - p), signLength);
    }

    bool floating(const FormatSpec& spec, va_list* arguments) {
        const double value = va_arg(*arguments, double);
        char text[kFloatChars];
        int signLength = 0;
        const int length = formatDouble(spec, value, text, &signLength);
        // A copy, because the specification is shared and constant. Infinity and NaN are padded
        // with spaces, as zeros in front of "inf" would look like part of a number.
        FormatSpec adjusted = spec;
        if (adjusted.alignment == FormatSpec::kAlignZeroFill && !std::isfinite(value)) {
            adjusted.alignment = FormatSpec::kAlignRight;
        }
        if constexpr (sizeof(Char) == 1) {
            return field(adjusted, text, static_cast<size_t>(length), static_cast<size_t>(signLength));
        } else {
            // The digits are always produced as 8-bit text. They are plain ASCII, so widening them
            // unit by unit is a full conversion for the 16-bit engine.
            Char wide[kFloatChars];
            for (int i = 0; i < length; ++i) {
                wide[i] = static_cast<Char>(static_cast<unsigned char>(text[i]));
            }
            return field(adjusted, wide, static_cast<size_t>(length), static_cast<size_t>(signLength));
        }
    }

    bool string(const FormatSpec& spec, va_list* arguments) {
        const void* text = va_arg(*arguments, const void*);
        // The precision limits the output in units of the engine's character type. Without one,
        // the large kNoPrecision marker serves as the limit.
        const size_t limit = static_cast<size_t>(spec.precision);
        const int width = spec.modifier == FormatSpec::kModI8     ? 1
                          : spec.modifier == FormatSpec::kModWide ? 2
                                                                  : 4;
        if (text == nullptr || width == static_cast<int>(sizeof(Char))) {
            // A null pointer prints as "(null)" in the engine's own width, whatever width was
            // asked for, and still obeys precision and field width: a precision of 3 gives "(nu".
            static constexpr Char kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
            const Char* s = text == nullptr ? kNull : static_cast<const Char*>(text);
            size_t length = 0;
            if constexpr (sizeof(Char) == 1) {
                // The limit is respected while searching, so with a precision the text need not be
                // terminated as long as it holds that many units.
                length = strnlen(s, limit);
            } else {
                while (length < limit && s[length] != 0) {
                    ++length;
                }
            }
            return field(spec, s, length, 0);
        }
        // Another width: measure the converted text, pad, then convert again in pieces.
        const size_t length = transcode(SourceText{text, width}, limit, false);
        // The padding for right alignment must be sent before the text, which is why the length
        // had to be known first. Each pass gets its own SourceText, so the second one starts again
        // at the first character.
        const size_t fieldWidth = static_cast<size_t>(spec.width);
        if (length < fieldWidth && spec.alignment != FormatSpec::kAlignLeft &&
            !fill(' ', fieldWidth - length)) {
            return false;
        }
        if (transcode(SourceText{text, width}, limit, true) == ~size_t(0)) {
            return false;
        }
        if (length < fieldWidth && spec.alignment == FormatSpec::kAlignLeft &&
            !fill(' ', fieldWidth - length)) {
            return false;
        }
        return true;
    }

    // Converts up to `limit` output units; returns the count, or all bits set when the sink aborted.
    size_t transcode(SourceText source, size_t limit, bool write) {
        // Output is collected here so that the sink gets larger pieces instead of a call for each
        // character.
        Char piece[kFieldUnits];
        size_t used = 0;
        size_t count = 0;
        uint32_t codePoint = 0;
        while (count < limit && source.next(&codePoint)) {
            Char units[4];
            const size_t n = static_cast<size_t>(encodeFor(static_cast<Char*>(nullptr), codePoint, units));
            // A character that would cross the limit is left out whole. With a limit of 4, two
            // characters of three bytes each yield only the first, and the count is 3. The
            // measuring pass stops at the same place, so both passes agree on the length.
            if (count + n > limit) {
                break;
            }
            if (write) {
                // Sends the piece before the next character could overrun it. A character is thus
                // never split between two writes, which matters to a sink that cuts at character
                // boundaries.
                if (used + n > static_cast<size_t>(kFieldUnits)) {
                    if (!emit(piece, used)) {
                        return ~size_t(0);
                    }
                    used = 0;
                }
                for (size_t i = 0; i < n; ++i) {
                    piece[used + i] = units[i];
                }
                used += n;
            }
            count += n;
        }
        if (write && used != 0 && !emit(piece, used)) {
            return ~size_t(0);
        }
        return count;
    }

    Sink& mSink;
    int64_t mTotal = 0;
};

// Measures only.
template <typename Char>
struct CountSink {
    // Accepting everything is enough to measure, because the engine does the counting.
    bool write(const Char*, size_t) { return true; }
    bool fill(Char, size_t) { return true; }
};

// Copies what fits below `limit` units; a cut piece keeps only whole UTF-8 characters and ends copying.
struct BoundedSink8 {
    char* buffer;
    size_t limit;
    size_t position = 0;
    bool full = false;

    bool write(const char* text, size_t count) {
        // Compares with the remaining room rather than adding to the position, which could wrap
        // for a huge count. The position never exceeds the limit, so the subtraction cannot wrap.
        if (count <= limit - position) {
            char* out = buffer + position;
            position += count;
            if (count <= 16) {
                // Short pieces: two overlapping word copies, or a byte loop below eight.
                if (count >= 8) {
                    // For 11 bytes the head covers 0 to 7 and the tail 3 to 10. The shared bytes
                    // are written twice with the same values, so no loop is needed for lengths
                    // from 8 to 16.
                    uint64_t head;
                    uint64_t tail;
                    std::memcpy(&head, text, 8);
                    std::memcpy(&tail, text + count - 8, 8);
                    std::memcpy(out, &head, 8);
                    std::memcpy(out + count - 8, &tail, 8);
                } else {
                    for (size_t i = 0; i < count; ++i) {
                        out[i] = text[i];
                    }
                }
            } else {
                std::memcpy(out, text, count);
            }
            return true;
        }
        if (!full) {
            cut(text, count);
        }
        // Running out of room is not an abort: the engine has to go on to count the rest of the
        // text.
        return true;
    }
    bool fill(char c, size_t count) {
        if (count <= limit - position) {
            std::memset(buffer + position, c, count);
            position += count;
            return true;
        }
        if (!full) {
            // Padding is made of single-byte characters, so it can be cut at any point and fills
            // the buffer right up to the limit.
            std::memset(buffer + position, c, limit - position);
            position = limit;
            full = true;
        }
        return true;
    }
    // Copies the leading whole characters of a piece that does not fit. The caller guarantees that
    // count is above the room left, so stopping at the room also keeps the copy inside the text.
    void cut(const char* text, size_t count) {
        const size_t room = limit - position;
        size_t used = 0;
        while (used < count) {
            const unsigned lead = static_cast<unsigned char>(text[used]);
            // The lead byte gives the character's length. Bytes below 0xC2, which include ASCII
            // and stray continuation bytes, count as one, and 0xF8 or above ends the copy. With
            // room for 3, an "a" followed by a three-byte character keeps only the "a", since 1 +
            // 3 exceeds 3.
            const size_t length = lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 0;
            if (length == 0 || used + length > room) {
                break;
            }
            used += length;
        }
        std::memcpy(buffer + position, text, used);
        position += used;
        // Nothing after a cut is copied, even a piece that would fit.
        limit = position;
        full = true;
    }
};

// The 16-bit counterpart cuts by units. It needs no flag for being full: a cut write fills the
// buffer to the limit, so later pieces find no room and copy nothing.
struct BoundedSink16 {
    char16_t* buffer;
    size_t limit;
    size_t position = 0;

    bool write(const char16_t* text, size_t count) {
        const size_t n = count <= limit - position ? count : limit - position;
        std::memcpy(buffer + position, text, n * sizeof(char16_t));
        position += n;
        return true;
    }
    bool fill(char16_t c, size_t count) {
        const size_t n = count <= limit - position ? count : limit - position;
        for (size_t i = 0; i < n; ++i) {
            buffer[position + i] = c;
        }
        position += n;
        return true;
    }
};

// Passes the text to a callback. Only a result of -1 stops the run; other return values are
// ignored.
template <typename Char, typename Fn>
struct FunctionSink {
    Fn writer;
    void* context;

    bool write(const Char* text, size_t count) { return writer(text, count, context, kWriteText) != -1; }
    bool fill(Char c, size_t count) {
        // Padding goes out one unit per call, so a callback may be invoked many times for a wide
        // field and should not assume that one call is one conversion.
        for (size_t i = 0; i < count; ++i) {
            if (writer(&c, 1, context, kWriteText) == -1) {
                return false;
            }
        }
        return true;
    }
};

// Totals are counted in 64 bits and capped here, so an enormous text reports the largest int32_t
// instead of turning negative.
inline int32_t toResult(int64_t total) {
    return total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(total);
}

template <typename Char, typename Sink>
int64_t runEngine(Sink& sink, const Char* format, va_list arguments) {
    // The engine needs the address of a va_list. Where that type is an array, as on x86-64 Linux,
    // a parameter of it is really a pointer and its address has the wrong type. A local copy
    // avoids this and leaves the caller's list where it was.
    va_list copy;
    va_copy(copy, arguments);
    Engine<Char, Sink> engine(sink);
    const int64_t total = engine.run(format, &copy);
    va_end(copy);
    return total;
}

template <typename Char, typename Fn>
int32_t printfCore(Fn writer, void* context, const Char* format, va_list arguments) {
    // The callback sees a begin call, the text calls and an end call, all with the same context.
    // The end call follows even when begin or a text call has failed, so a callback can rely on it
    // to release what it set up.
    if (writer(nullptr, 0, context, kWriteBegin) == -1) {
        writer(nullptr, 0, context, kWriteEnd);
        return -1;
    }
    FunctionSink<Char, Fn> sink{writer, context};
    const int64_t total = runEngine<Char>(sink, format, arguments);
    writer(nullptr, 0, context, kWriteEnd);
    return total < 0 ? -1 : toResult(total);
}

// Returns the length of the complete text without terminator, so a result at or above `capacity`
// means the text was cut. Without a buffer it only measures, which lets a caller find the size
// first and format afterwards.
int32_t vsnprintf8(char* buffer, size_t capacity, const char* format, va_list arguments) {
    if (buffer == nullptr || capacity == 0) {
        CountSink<char> sink;
        return toResult(runEngine<char>(sink, format, arguments));
    }
    BoundedSink8 sink{buffer, capacity - 1};
    const int64_t total = runEngine<char>(sink, format, arguments);
    // One unit was held back from the sink's limit, so the terminator always fits, even after a
    // cut.
    buffer[sink.position] = 0;
    return toResult(total);
}

int32_t vsnprintf16(char16_t* buffer, size_t capacity, const char16_t* format, va_list arguments) {
    if (buffer == nullptr || capacity == 0) {
        CountSink<char16_t> sink;
        return toResult(runEngine<char16_t>(sink, format, arguments));
    }
    BoundedSink16 sink{buffer, capacity - 1};
    const int64_t total = runEngine<char16_t>(sink, format, arguments);
    buffer[sink.position] = 0;
    return toResult(total);
}

// Stands in for the capacity in Sprintf, which is given none. The sinks use it only in
// comparisons, so the caller's buffer must be large enough for the whole text and its terminator.
constexpr size_t kUnbounded = 0x7FFFFFFF;

} // namespace

// Exposes the parser for one specification under the same rules the engine uses: `format` must be
// at the percent sign, and star values advance the caller's own argument list.
const char* ParseFormatSpec(FormatSpec& spec, const char* format, va_list* arguments) {
    return parseSpec(spec, format, arguments);
}

const char16_t* ParseFormatSpec(FormatSpec& spec, const char16_t* format, va_list* arguments) {
    return parseSpec(spec, format, arguments);
}

// The caller keeps ownership of `arguments` and must end the list itself; formatting works on a
// copy.
int32_t PrintfCore(WriteFunction writer, void* context, const char* format, va_list arguments) {
    return printfCore<char>(writer, context, format, arguments);
}

int32_t PrintfCore(WriteFunction16 writer, void* context, const char16_t* format, va_list arguments) {
    return printfCore<char16_t>(writer, context, format, arguments);
}

int32_t Vsnprintf(char* buffer, size_t capacity, const char* format, va_list arguments) {
    return vsnprintf8(buffer, capacity, format, arguments);
}

int32_t Vsnprintf(char16_t* buffer, size_t capacity, const char16_t* format, va_list arguments) {
    return vsnprintf16(buffer, capacity, format, arguments);
}

int32_t Snprintf(char* buffer, size_t capacity, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int32_t result = vsnprintf8(buffer, capacity, format, arguments);
    va_end(arguments);
    return result;
}

int32_t Snprintf(char16_t* buffer, size_t capacity, const char16_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int32_t result = vsnprintf16(buffer, capacity, format, arguments);
    va_end(arguments);
    return result;
}

int32_t Sprintf(char* buffer, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int32_t result = vsnprintf8(buffer, kUnbounded, format, arguments);
    va_end(arguments);
    return result;
}

int32_t Sprintf(char16_t* buffer, const char16_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int32_t result = vsnprintf16(buffer, kUnbounded, format, arguments);
    va_end(arguments);
    return result;
}

} // namespace Vey::StdC
