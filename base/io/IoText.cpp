/*
 * Converts text between UTF-16 and either UTF-8 or UTF-32 through one loop: a decoder takes a code
 * point from the source and an encode overload hands its units to a Sink. Malformed input does not
 * stop a conversion; it becomes U+FFFD. The result is the full length without the terminator, even
 * when the output was cut or absent, so a result of at least the capacity means truncation.
 * ToUtf16 and ToUtf8 use this to measure first and then fill.
 */
#include "base/io/IoText.h"

namespace Vey::IO::detail {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Reads one code point from UTF-8; advances i.
char32_t decodeUtf8(const unsigned char* s, size_t n, size_t& i) {
    const unsigned char b = s[i++];
    if (b < 0x80) {
        return b;
    }
    int extra;
    char32_t cp;
    if ((b & 0xE0) == 0xC0) {
        extra = 1;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3;
        cp = b & 0x07;
    } else {
        // A stray continuation byte or an impossible lead byte; only this one byte is consumed.
        return kReplacement;
    }
    for (int k = 0; k < extra; ++k) {
        // The byte that breaks the sequence is not consumed, so C3 41 gives U+FFFD followed by
        // 'A'.
        if (i >= n || (s[i] & 0xC0) != 0x80) {
            return kReplacement;
        }
        cp = (cp << 6) | (s[i++] & 0x3F);
    }
    static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects encodings longer than needed: C0 80 decodes to 0, below the minimum of 0x80 for two
    // bytes. Surrogates and values past the Unicode range go the same way.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return kReplacement;
    }
    return cp;
}

char32_t decodeUtf16(const char16_t* s, size_t n, size_t& i) {
    const char16_t u = s[i++];
    if (u < 0xD800 || u > 0xDFFF) {
        return u;
    }
    if (u <= 0xDBFF && i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i++]) - 0xDC00);
    }
    return kReplacement;
}

char32_t decodeUtf32(const char32_t* s, size_t, size_t& i) {
    const char32_t c = s[i++];
    return (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? kReplacement : c;
}

// Stores whole characters while they fit (keeping room for the terminator) and counts them all.
template <class Out>
struct Sink {
    Out* dst;
    size_t capacity;
    size_t length = 0;
    size_t written = 0;
    void put(const Out* units, size_t n) {
        // Once a character has been dropped, written lags behind length and nothing more is
        // stored, so a shorter later character cannot slip in after a gap.
        if (written == length && length + n < capacity) {
            for (size_t k = 0; k < n; ++k) {
                dst[length + k] = units[k];
            }
            written += n;
        }
        length += n;
    }
};

// The decoders deliver valid code points only, so four bytes suffice. U+20AC becomes E2 82 AC.
void encode(Sink<char>& out, char32_t cp) {
    char buf[4];
    size_t n;
    if (cp < 0x80) {
        buf[0] = char(cp);
        n = 1;
    } else if (cp < 0x800) {
        buf[0] = char(0xC0 | (cp >> 6));
        buf[1] = char(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        buf[0] = char(0xE0 | (cp >> 12));
        buf[1] = char(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = char(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        buf[0] = char(0xF0 | (cp >> 18));
        buf[1] = char(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = char(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = char(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.put(buf, n);
}

void encode(Sink<char16_t>& out, char32_t cp) {
    if (cp < 0x10000) {
        const char16_t u = char16_t(cp);
        out.put(&u, 1);
        return;
    }
    cp -= 0x10000;
    const char16_t pair[2] = {char16_t(0xD800 + (cp >> 10)), char16_t(0xDC00 + (cp & 0x3FF))};
    out.put(pair, 2);
}

void encode(Sink<char32_t>& out, char32_t cp) {
    out.put(&cp, 1);
}

template <class In, class Out, class Decode>
size_t convert(const In* src, size_t srcLen, Out* dst, size_t capacity, Decode decode) {
    // Without a destination the capacity counts as 0, which also suppresses the terminator.
    Sink<Out> out{dst, dst != nullptr ? capacity : 0};
    if (src != nullptr) {
        // With an explicit length, zeros inside the text are converted like other characters.
        if (srcLen == kTerminated) {
            srcLen = Length(src);
        }
        size_t i = 0;
        while (i < srcLen) {
            encode(out, decode(src, srcLen, i));
        }
    }
    if (out.capacity > 0) {
        // Placed after the last stored character, not at length, which may lie beyond the buffer.
        out.dst[out.written] = 0;
    }
    return out.length;
}

} // namespace

size_t Utf8ToUtf16(const char* src, size_t srcLen, char16_t* dst, size_t capacity) {
    return convert(reinterpret_cast<const unsigned char*>(src), srcLen, dst, capacity, decodeUtf8);
}

size_t Utf16ToUtf8(const char16_t* src, size_t srcLen, char* dst, size_t capacity) {
    return convert(src, srcLen, dst, capacity, decodeUtf16);
}

size_t Utf16ToUtf32(const char16_t* src, size_t srcLen, char32_t* dst, size_t capacity) {
    return convert(src, srcLen, dst, capacity, decodeUtf16);
}

size_t Utf32ToUtf16(const char32_t* src, size_t srcLen, char16_t* dst, size_t capacity) {
    return convert(src, srcLen, dst, capacity, decodeUtf32);
}

std::u16string ToUtf16(const char* src, size_t srcLen) {
    const size_t n = Utf8ToUtf16(src, srcLen, nullptr, 0);
    std::u16string out(n, u'\0');
    // The extra unit is the string's own terminator; with a capacity of n the last character would
    // be dropped.
    Utf8ToUtf16(src, srcLen, out.data(), n + 1);
    return out;
}

std::string ToUtf8(const char16_t* src, size_t srcLen) {
    const size_t n = Utf16ToUtf8(src, srcLen, nullptr, 0);
    std::string out(n, '\0');
    Utf16ToUtf8(src, srcLen, out.data(), n + 1);
    return out;
}

} // namespace Vey::IO::detail
