/*
 * Byte-level text helpers without any locale: copying, appending, comparing and searching
 * terminated strings, converting between UTF-8, UTF-16 and UTF-32 units, and writing integers as
 * digits. The 8-bit and 16-bit overloads mostly forward to shared templates in the first unnamed
 * namespace, while three lookup tables, filled at compile time, drive case folding and UTF-8
 * decoding. The bounded copies and conversions return the length the full result would need, so a
 * caller detects truncation by comparing it with the capacity. The process path functions at the
 * end build on that: they fetch the executable's path, convert it if needed, and cut it after the
 * last separator for the directory.
 */
#include "base/stdc/StdCString.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <type_traits>

#include "base/stdc/ProcessPath.h"

namespace Vey::StdC {

namespace {

// Folds ASCII letters only; every other value, including bytes from 0x80 up, passes through
// unchanged, so UTF-8 sequences survive folding.
constexpr uint8_t lowerOf(int c) {
    return static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}
constexpr uint8_t upperOf(int c) {
    return static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
}
// Sequence length by lead byte, 0 for a byte that cannot start one: continuation bytes 0x80 to
// 0xBF, 0xC0 and 0xC1, which could only begin overlong forms, and 0xF5 upwards, which would exceed
// U+10FFFF.
constexpr uint8_t lengthOf(int c) {
    return c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
}

// Per sequence length: offset subtracted after accumulation, smallest legal value, first value past the
// range.
constexpr uint32_t kUtf8Offset[5] = {0, 0, 0x3080u, 0xE2080u, 0x3C82080u};
// A decoded value below the minimum for its length is overlong: E0 9F BF gives 0x7FF, which fits
// in two bytes and is below 0x800.
constexpr uint32_t kUtf8Min[5] = {0, 0, 0x80u, 0x800u, 0x10000u};
constexpr uint32_t kUtf8Limit[5] = {0, 0, 0x800u, 0x10000u, 0x110000u};

// Units of 256 and above bypass the table, which has only 256 entries. The argument must already
// be unsigned, or a negative char would index out of range.
inline unsigned fold(unsigned unit) {
    return unit < 256 ? kLowerCaseTable[unit] : unit;
}

template <typename C>
size_t lengthOfText(const C* text) {
    const C* p = text;
    while (*p != 0) {
        ++p;
    }
    return static_cast<size_t>(p - text);
}

// Copies at most capacity - 1 units, terminates, and returns the full source length. With capacity
// 4 and "hello", "hel" is stored and 5 returned; a result of capacity or more means truncation.
// The source must be terminated, since its rest is measured even when it does not fit.
template <typename C>
size_t lcpy(C* destination, const C* source, size_t capacity) {
    size_t i = 0;
    // With capacity 0 the destination is not touched, not even for a terminator, and the call just
    // measures the source.
    if (capacity != 0) {
        for (; i + 1 < capacity && source[i] != 0; ++i) {
            destination[i] = source[i];
        }
        destination[i] = 0;
        if (source[i] == 0) {
            return i;
        }
    }
    return i + lengthOfText(source + i);
}

// Appends within the total capacity of the buffer, not the space left, and returns the length the
// joined text would need. With capacity 8, "abc" plus "defgh" stores "abcdefg" and returns 8,
// which signals truncation.
template <typename C>
size_t lcat(C* destination, const C* source, size_t capacity) {
    size_t d = 0;
    // The search for the old terminator is bounded by capacity, so an unterminated buffer is not
    // read past its end.
    while (d < capacity && destination[d] != 0) {
        ++d;
    }
    const size_t s = lengthOfText(source);
    if (d == capacity) {
        // Not terminated inside the buffer: nothing can be appended.
        return d + s;
    }
    if (d + s < capacity) {
        // The s + 1 units include the source's terminator.
        std::memcpy(destination + d, source, (s + 1) * sizeof(C));
    } else {
        // One unit is reserved for the terminator written below; d < capacity here, so this cannot
        // wrap.
        const size_t n = capacity - d - 1;
        std::memcpy(destination + d, source, n * sizeof(C));
        destination[capacity - 1] = 0;
    }
    return d + s;
}

// Fills exactly count units: the source, then zeros. A source of count units or more leaves the
// destination without a terminator, so callers who need one must add it.
template <typename C>
C* ncpy(C* destination, const C* source, size_t count) {
    size_t i = 0;
    for (; i < count && source[i] != 0; ++i) {
        destination[i] = source[i];
    }
    for (; i < count; ++i) {
        destination[i] = 0;
    }
    return destination;
}

// Copies up to and including the terminator with no bound; the destination must be large enough
// and must not overlap the source.
template <typename C>
C* cpy(C* destination, const C* source) {
    size_t i = 0;
    while ((destination[i] = source[i]) != 0) {
        ++i;
    }
    return destination;
}

// Compares folded units and returns their difference, so only the sign and zero are meaningful. It
// stops at a common terminator or after count units; a count of 0 compares equal.
template <typename C>
int nicmp(const C* a, const C* b, size_t count) {
    using U = std::make_unsigned_t<C>;
    for (size_t i = 0; i < count; ++i) {
        // Going through the unsigned type keeps a char such as 0xE9 at 233 instead of a negative
        // number, for both the table index and the ordering.
        const unsigned x = fold(static_cast<U>(a[i]));
        const unsigned y = fold(static_cast<U>(b[i]));
        if (x != y) {
            return static_cast<int>(x) - static_cast<int>(y);
        }
        if (x == 0) {
            return 0;
        }
    }
    return 0;
}

// Writes units of a converted text into a bounded destination, keeping room for the terminator.
template <typename C>
struct BoundedOut {
    C* destination;
    size_t capacity;
    size_t written = 0;
    // Once one sequence did not fit, later ones are dropped too. Otherwise a shorter character
    // could slip in after the gap and the result would no longer be a prefix of the text.
    bool stopped = false;

    void put(const C* units, size_t n) {
        if (stopped || destination == nullptr) {
            return;
        }
        // A sequence goes in whole or not at all, so the output is not cut inside a character.
        // With capacity 4 and one byte written, a three-byte sequence is refused because 1 + 3
        // leaves no room for the terminator.
        if (written + n < capacity) {
            for (size_t i = 0; i < n; ++i) {
                destination[written + i] = units[i];
            }
            written += n;
        } else {
            stopped = true;
        }
    }
    // Must be called after the last put, which does not terminate by itself. Since written stays
    // below a nonzero capacity, the index is in range.
    void terminate() {
        if (destination != nullptr && capacity != 0) {
            destination[written] = 0;
        }
    }
};

// Saturates at the largest int32_t, so a huge count cannot turn negative and be mistaken for an
// error.
inline int32_t clampCount(size_t count) {
    return count > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(count);
}

// Writes one to four bytes without a terminator and returns how many; out needs room for four. For
// example 0x20AC becomes E2 82 AC.
inline size_t encodeUtf8(uint32_t v, char* out) {
    if (v < 0x80) {
        out[0] = static_cast<char>(v);
        return 1;
    }
    if (v < 0x800) {
        out[0] = static_cast<char>(0xC0 | (v >> 6));
        out[1] = static_cast<char>(0x80 | (v & 0x3F));
        return 2;
    }
    if (v < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (v >> 12));
        out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (v & 0x3F));
        return 3;
    }
    if (v < 0x200000) {
        out[0] = static_cast<char>(0xF0 | (v >> 18));
        out[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (v & 0x3F));
        return 4;
    }
    // Values that need more than 21 bits do not fit the four-byte form and are replaced by U+FFFD.
    out[0] = static_cast<char>(0xEF);
    out[1] = static_cast<char>(0xBF);
    out[2] = static_cast<char>(0xBD);
    return 3;
}

} // namespace

// R is expanded where the table is written, not where R4 to R64 are defined. Redefining R before
// each table therefore reuses the same macros with another function, and the helpers must stay
// defined until the third table is done.
const uint8_t kLowerCaseTable[256] = {
#define R(i) lowerOf(i)
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R
};
const uint8_t kUpperCaseTable[256] = {
#define R(i) upperOf(i)
    R64(0), R64(64), R64(128), R64(192)
#undef R
};
const uint8_t kUtf8SequenceLength[256] = {
#define R(i) lengthOf(i)
    R64(0), R64(64), R64(128), R64(192)
#undef R
#undef R4
#undef R16
#undef R64
};

// The two digits of n stand at 2n and 2n + 1: 47 is found at 94 and 95. The extra element holds
// the literal's terminator.
const char kDigitPairs[201] = "00010203040506070809"
                              "10111213141516171819"
                              "20212223242526272829"
                              "30313233343536373839"
                              "40414243444546474849"
                              "50515253545556575859"
                              "60616263646566676869"
                              "70717273747576777879"
                              "80818283848586878889"
                              "90919293949596979899";

size_t Strlcpy(char* destination, const char* source, size_t capacity) {
    return lcpy(destination, source, capacity);
}
size_t Strlcpy(char16_t* destination, const char16_t* source, size_t capacity) {
    return lcpy(destination, source, capacity);
}
size_t Strlcat(char* destination, const char* source, size_t capacity) {
    return lcat(destination, source, capacity);
}
size_t Strlcat(char16_t* destination, const char16_t* source, size_t capacity) {
    return lcat(destination, source, capacity);
}
char* Strncpy(char* destination, const char* source, size_t count) {
    return ncpy(destination, source, count);
}
char16_t* Strncpy(char16_t* destination, const char16_t* source, size_t count) {
    return ncpy(destination, source, count);
}
char* Strcpy(char* destination, const char* source) {
    return cpy(destination, source);
}
char16_t* Strcpy(char16_t* destination, const char16_t* source) {
    return cpy(destination, source);
}

// Reads whole aligned words, which may extend past the terminator but never past the word that holds it.
__attribute__((no_sanitize("address"))) size_t Strlen(const char* text) {
    const char* p = text;
    // Steps byte by byte to an 8-byte boundary. An aligned word cannot straddle two memory pages,
    // so reading beyond the terminator within that word cannot fault.
    while ((reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        if (*p == 0) {
            return static_cast<size_t>(p - text);
        }
        ++p;
    }
    constexpr uint64_t kLow = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    for (;;) {
        const uint64_t word = *reinterpret_cast<const uint64_t*>(p);
        // Nonzero exactly when the word holds a zero byte: subtracting 1 from 0x00 sets its top
        // bit, and ~word rules out bytes whose top bit was already set. The position is not taken
        // from the mask; the byte loop below finds it.
        if (((word - kLow) & ~word & kHigh) != 0) {
            break;
        }
        p += 8;
    }
    while (*p != 0) {
        ++p;
    }
    return static_cast<size_t>(p - text);
}
size_t Strlen(const char16_t* text) {
    return lengthOfText(text);
}

// Orders by unsigned byte value and returns exactly -1, 0 or 1, unlike the case-insensitive
// versions, which return a difference.
int Strncmp(const char* a, const char* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
        if (x == 0) {
            return 0;
        }
    }
    return 0;
}
int Strnicmp(const char* a, const char* b, size_t count) {
    return nicmp(a, b, count);
}
int Strnicmp(const char16_t* a, const char16_t* b, size_t count) {
    return nicmp(a, b, count);
}
int Stricmp(const char16_t* a, const char16_t* b) {
    // The largest size_t serves as no limit, so the comparison ends at a difference or at the
    // terminator.
    return nicmp(a, b, ~size_t(0));
}

const char* Strstr(const char* text, const char* needle) {
    // An empty needle matches at the start, even in an empty text, which the loop below would not
    // enter.
    if (needle[0] == 0) {
        return text;
    }
    for (const char* t = text; *t != 0; ++t) {
        size_t i = 0;
        // A text that ends early stops this loop as well, because its terminator differs from the
        // nonzero needle character; nothing past the end is read.
        while (needle[i] != 0 && t[i] == needle[i]) {
            ++i;
        }
        if (needle[i] == 0) {
            return t;
        }
    }
    return nullptr;
}

// Same plain search as Strstr, but both sides go through the lower-case table, so only ASCII
// letters match across case.
const char* Stristr(const char* text, const char* needle) {
    if (needle[0] == 0) {
        return text;
    }
    for (const char* t = text; *t != 0; ++t) {
        size_t i = 0;
        while (needle[i] != 0 && t[i] != 0 &&
               kLowerCaseTable[static_cast<unsigned char>(t[i])] ==
                   kLowerCaseTable[static_cast<unsigned char>(needle[i])]) {
            ++i;
        }
        if (needle[i] == 0) {
            return t;
        }
    }
    return nullptr;
}

const char* Strrchr(const char* text, int character) {
    const char c = static_cast<char>(character);
    const char* found = nullptr;
    for (const char* p = text;; ++p) {
        // The match is tested before the end check, so searching for 0 returns the terminator's
        // position rather than null.
        if (*p == c) {
            found = p;
        }
        if (*p == 0) {
            return found;
        }
    }
}

// Returns the bytes used (1 to 4), 0 at the end of input or at a zero byte, -1 for a bad lead, a
// bad continuation or a sequence cut short, and -2 for a well-formed sequence that is overlong or
// above U+10FFFF. The code point is written only when the result is positive.
int DecodeUtf8(const unsigned char* text, size_t available, uint32_t* codePoint) {
    if (available == 0 || text[0] == 0) {
        return 0;
    }
    const unsigned lead = text[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    const unsigned length = kUtf8SequenceLength[lead];
    if (length == 0 || available < length) {
        return -1;
    }
    uint32_t value = lead;
    for (unsigned i = 1; i < length; ++i) {
        const unsigned next = text[i];
        if ((next & 0xC0) != 0x80) {
            return -1;
        }
        // Marker bits are added in unmasked and removed by one subtraction afterwards. For C3 A9
        // the sum is 0x30C0 + 0xA9 = 0x3169, and minus 0x3080 that leaves 0xE9.
        value = (value << 6) + next;
    }
    value -= kUtf8Offset[length];
    if (value < kUtf8Min[length] || value >= kUtf8Limit[length]) {
        return -2;
    }
    *codePoint = value;
    return static_cast<int>(length);
}

// Stops at a zero unit or after sourceLength units, whichever comes first. The result counts bytes
// without the terminator; a null destination only measures.
int32_t Strlcpy(char* destination, size_t capacity, const char16_t* source, size_t sourceLength) {
    BoundedOut<char> out{destination, capacity};
    size_t total = 0;
    char bytes[4];
    for (size_t i = 0; i < sourceLength && source[i] != 0; ++i) {
        const size_t n = encodeUtf8(source[i], bytes);
        // Counted even when put drops the bytes, so the result is the size needed and not the size
        // written.
        total += n;
        out.put(bytes, n);
    }
    out.terminate();
    return clampCount(total);
}

// Same scheme as the UTF-16 source: stored bytes stop at the capacity, while the returned count
// covers the whole text.
int32_t Strlcpy(char* destination, size_t capacity, const char32_t* source, size_t sourceLength) {
    BoundedOut<char> out{destination, capacity};
    size_t total = 0;
    char bytes[4];
    for (size_t i = 0; i < sourceLength && source[i] != 0; ++i) {
        const size_t n = encodeUtf8(source[i], bytes);
        total += n;
        out.put(bytes, n);
    }
    out.terminate();
    return clampCount(total);
}

// Returns the number of units the whole text needs, or -1 for malformed UTF-8. Runs of ASCII take
// the block loops; whatever stops those is handled one character at a time, after which the outer
// loop tries the blocks again.
int32_t Strlcpy(char16_t* destination, size_t capacity, const char* source, size_t sourceLength) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(source);
    // A terminated source is measured first so that ASCII runs can be taken a word at a time.
    size_t left = sourceLength == kUntilTerminator ? Strlen(source) : sourceLength;
    // Units available besides the terminator. With a null destination or a capacity of 0 or 1 this
    // is 0, so the scan starts out stopped and merely counts.
    const size_t room = destination != nullptr && capacity != 0 ? capacity - 1 : 0;
    size_t written = 0;
    bool stopped = room == 0;
    size_t total = 0;
    constexpr uint64_t kLow = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    for (;;) {
#if defined(__SSE2__)
        // Sixteen bytes at a time: all of them when plain ASCII, else the ASCII ones before the first other.
        while (left >= 16 && p[0] < 0x80 && !stopped && room - written >= 16) {
            // Unaligned load, as p can stand anywhere after a multi-byte character; left >= 16
            // keeps it inside the source.
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i zero = _mm_setzero_si128();
            const unsigned other =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(bytes, _mm_cmpeq_epi8(bytes, zero))));
            // Room for sixteen units was checked; only the plain ones count.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + written),
                             _mm_unpacklo_epi8(bytes, zero));
            // Interleaving with zero bytes widens each byte to a 16-bit unit. Units stored past
            // the plain ones are overwritten by later output or the final terminator, or lie
            // behind it.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + written + 8),
                             _mm_unpackhi_epi8(bytes, zero));
            // The mask has a bit for each zero or non-ASCII byte, so its lowest set bit is the
            // number of plain bytes before it: "abc" followed by 0xC3 gives 3.
            const size_t plain = other == 0 ? 16 : static_cast<size_t>(__builtin_ctz(other));
            written += plain;
            total += plain;
            p += plain;
            left -= plain;
            if (plain != 16) {
                break;
            }
        }
#endif
        while (left >= 8 && p[0] < 0x80) {
            uint64_t word;
            // memcpy reads the word without requiring alignment.
            std::memcpy(&word, p, 8);
            // Eight ASCII bytes, none of them zero.
            if (((word | ((word - kLow) & ~word)) & kHigh) != 0) {
                break;
            }
            if (!stopped && room - written >= 8) {
                for (int i = 0; i < 8; ++i) {
                    destination[written + i] = p[i];
                }
                written += 8;
            } else {
                // Near the end of the room the units that still fit are copied singly, and the
                // first that does not sets stopped. The whole word is counted either way.
                for (int i = 0; i < 8; ++i) {
                    if (!stopped && written < room) {
                        destination[written++] = p[i];
                    } else {
                        stopped = true;
                    }
                }
            }
            total += 8;
            p += 8;
            left -= 8;
        }
        if (left == 0) {
            break;
        }
        uint32_t cp = 0;
        int used = 0;
        const unsigned lead = p[0];
        if (lead < 0x80) {
            if (lead == 0) {
                break;
            }
            cp = lead;
            used = 1;
        } else if (lead >= 0xC2 && lead < 0xE0 && left >= 2 && (p[1] & 0xC0) == 0x80) {
            // Inline decoding of the common two-byte case: C3 A9 gives (3 << 6) | 0x29 = 0xE9. The
            // lead range already excludes overlong forms.
            cp = ((lead & 0x1Fu) << 6) | (p[1] & 0x3Fu);
            used = 2;
        } else if (lead >= 0xE1 && lead < 0xF0 && left >= 3 && (p[1] & 0xC0) == 0x80 &&
                   (p[2] & 0xC0) == 0x80) {
            // Leads from 0xE1 on cannot be overlong.
            cp = ((lead & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
            used = 3;
        } else {
            // Takes what the quick branches refuse: lead 0xE0, which may be overlong, four-byte
            // leads, and all faulty input, which it sorts into -1 or -2.
            used = DecodeUtf8(p, left, &cp);
            // An overlong or out-of-range sequence ends the text as a terminator would, and the
            // count so far is returned.
            if (used == 0 || used == -2) {
                break;
            }
        }
        if (used < 0) {
            // The units converted before the malformed byte stay in the destination, terminated,
            // although the result is -1.
            if (destination != nullptr && capacity != 0) {
                destination[written] = 0;
            }
            return -1;
        }
        if (!stopped && written < room) {
            destination[written++] = static_cast<char16_t>(cp);
        } else {
            stopped = true;
        }
        ++total;
        p += used;
        left -= static_cast<size_t>(used);
    }
    if (destination != nullptr && capacity != 0) {
        destination[written] = 0;
    }
    return clampCount(total);
}

// One unit out for each unit in, so the count equals the source length up to its zero unit or
// sourceLength.
int32_t Strlcpy(char16_t* destination, size_t capacity, const char32_t* source, size_t sourceLength) {
    BoundedOut<char16_t> out{destination, capacity};
    size_t total = 0;
    for (size_t i = 0; i < sourceLength && source[i] != 0; ++i) {
        const char16_t unit = static_cast<char16_t>(source[i]);
        out.put(&unit, 1);
        ++total;
    }
    out.terminate();
    return clampCount(total);
}

// Each 16-bit unit is widened by itself, and the result counts units, including those that did not
// fit.
int32_t Strlcpy(char32_t* destination, size_t capacity, const char16_t* source, size_t sourceLength) {
    BoundedOut<char32_t> out{destination, capacity};
    size_t total = 0;
    for (size_t i = 0; i < sourceLength && source[i] != 0; ++i) {
        const char32_t unit = source[i];
        out.put(&unit, 1);
        ++total;
    }
    out.terminate();
    return clampCount(total);
}

// Compares against four thresholds per division, so at most four divisions by 10000 are needed for
// 64 bits. 12345 becomes 1 with digits at 5, giving 5; zero counts as one digit.
int CountDecimalDigits(uint64_t value) {
    int digits = 1;
    for (;;) {
        if (value < 10) {
            return digits;
        }
        if (value < 100) {
            return digits + 1;
        }
        if (value < 1000) {
            return digits + 2;
        }
        if (value < 10000) {
            return digits + 3;
        }
        value /= 10000;
        digits += 4;
    }
}

// The value is the magnitude; negative just puts a minus sign in front. The buffer is not bounded
// here: base 2 can need 64 digits plus sign and terminator, 66 characters.
char* U64ToText(uint64_t value, char* buffer, int base, bool negative) {
    char* p = buffer;
    if (negative) {
        *p++ = '-';
    }
    // An unsupported base yields an empty text, or the sign alone when negative is set.
    if (base < 2 || base > 36) {
        *p = 0;
        return buffer;
    }
    if (base == 10) {
        // Knowing the length first lets the digits be written from the end straight into place,
        // two per division. For 12345 the loop writes 45, then 23, and the leftover 1 goes in
        // front.
        const int digits = CountDecimalDigits(value);
        char* end = p + digits;
        *end = 0;
        while (value >= 100) {
            const unsigned pair = static_cast<unsigned>(value % 100) * 2;
            value /= 100;
            *--end = kDigitPairs[pair + 1];
            *--end = kDigitPairs[pair];
        }
        if (value >= 10) {
            *--end = kDigitPairs[value * 2 + 1];
            *--end = kDigitPairs[value * 2];
        } else {
            *--end = static_cast<char>('0' + value);
        }
        return buffer;
    }
    // Digits come out lowest first and are reversed below. Since p is already past the sign, the
    // sign stays in front.
    char* q = p;
    // The body runs once even for zero, which gives "0".
    do {
        const unsigned digit = static_cast<unsigned>(value % static_cast<unsigned>(base));
        value /= static_cast<unsigned>(base);
        *q++ = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    } while (value != 0);
    *q = 0;
    for (char* r = q - 1; p < r; ++p, --r) {
        const char t = *p;
        *p = *r;
        *r = t;
    }
    return buffer;
}

char* U32ToText(uint32_t value, char* buffer, int base) {
    return U64ToText(value, buffer, base, false);
}

// Returns the end of the current line and, through next, the start of the following one. With a
// null end the text must be terminated; with an end given, zero bytes are ordinary characters.
const char* FindLineEnd(const char* text, const char* end, const char** next) {
    const char* p = text;
    while (p != end && *p != '\r' && *p != '\n' && (end != nullptr || *p != 0)) {
        ++p;
    }
    if (next != nullptr) {
        const char* n = p;
        const bool atEnd = (p == end) || (end == nullptr && *p == 0);
        if (!atEnd) {
            ++n;
            // Two different break characters form one line end, two equal ones form two. In
            // "a\r\nb" next is at index 3, in "a\n\nb" at index 2, so the empty line is kept.
            if (n != end && (end != nullptr || *n != 0) && (*n == '\r' || *n == '\n') && *n != *p) {
                ++n;
            }
        }
        *next = n;
    }
    return p;
}

namespace {

// Keeps everything through the last separator of either kind and returns that length:
// "/usr/bin/app" keeps 9 units. Without a separator nothing is kept.
template <typename C>
size_t cutToDirectory(C* buffer, size_t length) {
    size_t keep = 0;
    for (size_t i = 0; i < length; ++i) {
        if (buffer[i] == '/' || buffer[i] == '\\') {
            keep = i + 1;
        }
    }
    // Clears the whole file name rather than writing a single terminator, so none of it remains
    // behind the directory.
    for (size_t i = keep; i < length; ++i) {
        buffer[i] = 0;
    }
    return keep;
}

} // namespace

size_t GetCurrentProcessPath(char16_t* buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return 0;
    }
    const size_t length = ReadExecutablePath(buffer, capacity);
    // A length that leaves no space for the terminator counts as failure; the caller gets an empty
    // string and 0 rather than a partial path.
    if (length == 0 || length >= capacity) {
        buffer[0] = 0;
        return 0;
    }
    return length;
}

size_t GetCurrentProcessPath(char* buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return 0;
    }
    // Linux paths may be longer than the classic 260-unit limit.
    constexpr size_t kLocal = 4096;
    char16_t wide[kLocal];
    size_t units = ReadExecutablePath(wide, kLocal);
    // Must come before the terminator is written, because a length of kLocal or more would index
    // past the array. Failure then continues as an empty path.
    if (units >= kLocal) {
        units = 0;
    }
    wide[units] = 0;
    const int32_t bytes = Strlcpy(buffer, capacity, wide, units);
    // Strlcpy reports the bytes needed, so a value of capacity or more means the path was cut. A
    // cut path could name another file, hence it is dropped.
    if (bytes < 0 || static_cast<size_t>(bytes) >= capacity) {
        buffer[0] = 0;
        return 0;
    }
    return static_cast<size_t>(bytes);
}

size_t GetCurrentProcessDirectory(char16_t* buffer, size_t capacity) {
    // On failure the length is 0, and the cut then leaves the buffer untouched, which also covers
    // a null buffer.
    const size_t length = GetCurrentProcessPath(buffer, capacity);
    return cutToDirectory(buffer, length);
}

size_t GetCurrentProcessDirectory(char* buffer, size_t capacity) {
    const size_t length = GetCurrentProcessPath(buffer, capacity);
    // Searching bytes is enough for UTF-8, since neither separator's byte value can occur inside a
    // multi-byte sequence.
    return cutToDirectory(buffer, length);
}

} // namespace Vey::StdC
