/*
 * Turns integer text into numbers through one shared parser. The parser collects the sign, a
 * 64-bit unsigned magnitude and an overflow flag, and sets the end pointer; StrtoU64 and StrtoI32
 * then map that result onto their own ranges. errno is written only on a range error, so a caller
 * that tests it has to clear it first.
 */
#include "base/stdc/StdCStrto.h"

#include <cerrno>

namespace Vey::StdC {

namespace {

inline bool isSpace(unsigned char c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0;
}

inline int digitValue(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    // Above every allowed base, so the terminator and any other non-digit end the digit loop.
    return 99;
}

// `any` tells a real zero from text without digits. Once `overflow` is set, `magnitude` is only a
// partial value and must not be used.
struct Parsed {
    uint64_t magnitude = 0;
    bool negative = false;
    bool overflow = false;
    bool any = false;
};

// The parser shared by the text-to-integer functions.
Parsed parse(const char* text, char** end, int base) {
    Parsed result;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    if (end != nullptr) {
        *end = const_cast<char*>(text);
    }
    // A refused base leaves `any` false, so both callers return 0 with `end` at the start of the
    // text.
    if (base != 0 && (base < 2 || base > 36)) {
        return result;
    }
    while (isSpace(*p)) {
        ++p;
    }
    if (*p == '+' || *p == '-') {
        result.negative = *p == '-';
        ++p;
    }
    // The prefix counts only with a hex digit behind it: "0x1F" gives 31, while "0xg" gives 0 with
    // `end` at the x.
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitValue(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    const uint64_t limit = ~uint64_t(0) / static_cast<unsigned>(base);
    for (;; ++p) {
        const int digit = digitValue(*p);
        if (digit >= base) {
            break;
        }
        result.any = true;
        // The remaining digits are still consumed, so `end` lands behind the whole number.
        if (result.overflow) {
            continue;
        }
        // In base 10 the limit is 1844674407370955161; at exactly that magnitude a next digit up
        // to 5 still fits and 6 overflows.
        if (result.magnitude > limit ||
            result.magnitude * static_cast<unsigned>(base) > ~uint64_t(0) - static_cast<unsigned>(digit)) {
            result.overflow = true;
            continue;
        }
        result.magnitude = result.magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    if (result.any && end != nullptr) {
        *end = reinterpret_cast<char*>(const_cast<unsigned char*>(p));
    }
    return result;
}

} // namespace

uint64_t StrtoU64(const char* text, char** end, int base) {
    const Parsed parsed = parse(text, end, base);
    if (!parsed.any) {
        return 0;
    }
    if (parsed.overflow) {
        errno = ERANGE;
        return ~uint64_t(0);
    }
    return parsed.negative ? uint64_t(0) - parsed.magnitude : parsed.magnitude;
}

int32_t StrtoI32(const char* text, char** end, int base) {
    const Parsed parsed = parse(text, end, base);
    if (!parsed.any) {
        return 0;
    }
    int64_t value = 0;
    if (parsed.overflow) {
        errno = ERANGE;
        value = parsed.negative ? INT64_MIN : INT64_MAX;
    } else if (parsed.negative) {
        // A negative magnitude may reach 2^63, one more than a positive one.
        if (parsed.magnitude > uint64_t(INT64_MAX) + 1) {
            errno = ERANGE;
            value = INT64_MIN;
        } else {
            value = static_cast<int64_t>(uint64_t(0) - parsed.magnitude);
        }
    } else if (parsed.magnitude > uint64_t(INT64_MAX)) {
        errno = ERANGE;
        value = INT64_MAX;
    } else {
        value = static_cast<int64_t>(parsed.magnitude);
    }
    // Second narrowing, from 64 to 32 bits: "3000000000" passes the checks above and becomes
    // 2147483647 here.
    if (value > INT32_MAX) {
        errno = ERANGE;
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        errno = ERANGE;
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

} // namespace Vey::StdC
