#pragma once

// The printf family of the C-library replacement: one engine in two widths (UTF-8 and UTF-16),
// independent of the C runtime's locale.
//
// Besides the C99 conversions: `%b` (base 2), the `'` flag (groups of three with ','), the size
// prefixes `I8`, `I16`, `I32`, `I64`, `I128`, and strings of any width: in the 8-bit engine `%s`/`%hs`
// take `const char*`, `%ls`/`%S`/`%I16s` take `const char16_t*`, `%I32s` takes `const char32_t*`;
// in the 16-bit engine `%s`/`%ls` take `const char16_t*` and `%S`/`%hs` take `const char*`.
// `l` is 32 bits for integers; use `ll` or `I64` for 64-bit values. `%p` prints at least two
// hexadecimal digits, with "0x" only under `#`. Invalid specifications are written as they stand.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Vey::StdC {

// One parsed conversion.
struct FormatSpec {
    enum Alignment : int32_t { kAlignLeft = 0, kAlignRight = 1, kAlignZeroFill = 2 };
    enum SignMode : int32_t { kSignNegativeOnly = 1, kSignAlways = 2, kSignSpace = 3 };
    enum Modifier : int32_t {
        kModNone = 0,
        kModHH = 1,
        kModH = 2,
        kModL = 4,
        kModLL = 5,
        kModJ = 6,
        kModZ = 7,
        kModT = 8,
        kModLongDouble = 10,
        kModWide = 11, // 16-bit characters; after parsing `c`/`s` carry kModI8, kModWide or kModI32
        kModI8 = 12,
        kModI16 = 13,
        kModI32 = 14,
        kModI64 = 15,
        kModI128 = 16,
    };
    static constexpr int32_t kNoPrecision = 0x7FFFFFFF;
    static constexpr int32_t kMaxField = 3600;

    int32_t alignment = kAlignRight;
    int32_t signMode = kSignNegativeOnly;
    bool alternative = false;
    int32_t width = 0;
    int32_t precision = kNoPrecision;
    int32_t modifier = kModNone;
    int32_t conversion = 0; // 0: invalid specification
    // The letter of an invalid specification whose argument is still taken, so that the conversions
    // after it read their own (a width from '*' above the limit must not shift them).
    int32_t invalidLetter = 0;
    int32_t decimalPoint = '.';
    bool grouping = false;
    int32_t groupSeparator = ',';
};

// Writer states.
enum WriteState : int32_t { kWriteBegin = 0, kWriteText = 1, kWriteEnd = 2 };

// Receives the formatted text in pieces; returning -1 aborts formatting.
using WriteFunction = int32_t (*)(const char* text, size_t count, void* context, int32_t state);
using WriteFunction16 = int32_t (*)(const char16_t* text, size_t count, void* context, int32_t state);

// Parses the conversion whose '%' is at `format`; takes '*' arguments from `arguments`.
// Returns the position after the conversion.
const char* ParseFormatSpec(FormatSpec& spec, const char* format, va_list* arguments);
const char16_t* ParseFormatSpec(FormatSpec& spec, const char16_t* format, va_list* arguments);

// The engines: number of code units formatted, or -1 when the writer aborted.
int32_t PrintfCore(WriteFunction writer, void* context, const char* format, va_list arguments);
int32_t PrintfCore(WriteFunction16 writer, void* context, const char16_t* format, va_list arguments);

// Bounded: at most capacity - 1 units and a terminator; returns the full length, -1 on failure.
// A null buffer or capacity 0 only measures.
int32_t Snprintf(char* buffer, size_t capacity, const char* format, ...);
int32_t Vsnprintf(char* buffer, size_t capacity, const char* format, va_list arguments);
int32_t Snprintf(char16_t* buffer, size_t capacity, const char16_t* format, ...);
int32_t Vsnprintf(char16_t* buffer, size_t capacity, const char16_t* format, va_list arguments);

// Unbounded (capacity 0x7FFFFFFF); a null buffer only measures.
int32_t Sprintf(char* buffer, const char* format, ...);
int32_t Sprintf(char16_t* buffer, const char16_t* format, ...);

} // namespace Vey::StdC
