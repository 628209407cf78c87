#pragma once

// The scanf family of the C-library replacement: one engine reading 8-bit text through a reader
// function, independent of the C runtime's locale.
//
// Differences from the C library worth knowing:
// - `%s` and `%[` that assign need a width (the destination holds width + 1 units); without one the
//   conversion is refused and the scan stops. Suppressed fields need none.
// - Wide destinations: `%ls`, `%S`, `%l[`, `%lc`, `%C`, `%I16s` take `char16_t*` (UTF-8 input is
//   decoded; a code point above U+FFFF takes two units), `%I32s` takes `char32_t*`.
// - Integers are stored truncated to the destination without a range check; `l` is 32 bits, use
//   `ll` or `I64` for 64-bit values. `%p` takes a `uint64_t*`. `%Lf`/`%lf` take a `double*`.
// - Hexadecimal floating input is not read ("0x1p3" reads 0 and stops at the x).
// - When nothing was assigned the result is 0 (-1 only for a read error or invalid UTF-8 in a wide
//   field), also at the end of input.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Vey::StdC {

// One parsed scan conversion.
struct ScanSpec {
    enum Modifier : int32_t {
        kModNone = 0,
        kModHH = 1,
        kModH = 2,
        kModL = 4,
        kModLL = 5,
        kModJ = 6,
        kModZ = 7,
        kModT = 8,
        kModDouble = 9, // `l` on a floating conversion
        kModLongDouble = 10,
        kModWide = 11, // 16-bit characters
        kModI8 = 12,
        kModI16 = 13,
        kModI32 = 14,
        kModI64 = 15,
        kModI128 = 16,
    };
    static constexpr int32_t kNoWidth = 0x7FFFFFFF;

    int32_t width = kNoWidth;
    int32_t modifier = kModNone;
    int32_t conversion = 0; // 0: invalid specification
    uint8_t widthGiven = 0;
    uint8_t suppress = 0;
    uint64_t set[4] = {}; // one bit per byte value, for `s`, `S` and `[`
    int32_t decimalPoint = '.';

    bool InSet(unsigned char c) const { return (set[c >> 6] >> (c & 63)) & 1; }
};

// Requests to a reader function.
enum class ReadRequest : int32_t {
    kBegin = 0,
    kEnd = 1,
    kNext = 2,       // returns the next character, or -1 at the end of input
    kGiveBack = 3,   // gives back the character just read
    kEndOfInput = 4, // nonzero once the end of input was reached
    kReadError = 5,  // nonzero after a read error
};

using ReadFunction = int32_t (*)(ReadRequest request, int32_t character, void* context);

// Parses the conversion starting right after a '%'. Returns the position after it; on an invalid
// specification `spec.conversion` is 0.
const char* ParseScanSpec(ScanSpec& spec, const char* format);

// The engine. Returns the number of conversions assigned, or -1 (see above). The format must be a
// constant of the code, never text from input.
[[nodiscard]] int32_t ScanfCore(ReadFunction reader, void* context, const char* format, va_list arguments);

// Scans a terminated string.
[[nodiscard]] int32_t Sscanf(const char* text, const char* format, ...);
[[nodiscard]] int32_t Vsscanf(const char* text, const char* format, va_list arguments);

} // namespace Vey::StdC
