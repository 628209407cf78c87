#include "foundation/strings/StringUtils.h"

#include <array>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <locale.h>

#include <fmt/format.h>

#include "foundation/logging/Log.h"

namespace vyx::foundation {

// maxSplits limits the cuts, not the pieces, and 0 or less means no limit: "a:b:c" with a limit of
// 1 gives "a" and "b:c". The rest is added after the loop, so empty text gives one empty piece and
// "a:" gives "a" and "".
std::vector<std::string> split(const std::string& text, char separator, int maxSplits) {
    std::vector<std::string> pieces;
    size_t start = 0;
    int splits = 0;
    while (maxSplits <= 0 || splits < maxSplits) {
        const size_t pos = text.find(separator, start);
        if (pos == std::string::npos) {
            break;
        }
        pieces.emplace_back(text, start, pos - start);
        start = pos + 1;
        ++splits;
    }
    pieces.emplace_back(text, start);
    return pieces;
}

// Strips only spaces and tabs; line ends stay, so a caller reading lines has to remove those
// itself.
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Compares byte ranges instead of calling the C library, so the locale has no influence and the
// bytes of multi-byte UTF-8 characters pass unchanged.
std::string toLower(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// An empty needle is found in every text, including an empty one.
bool containsIgnoreCase(const std::string& haystack, const std::string& needle) {
    return toLower(haystack).find(toLower(needle)) != std::string::npos;
}

std::string replaceAll(const std::string& text, const std::string& from, const std::string& to) {
    // An empty pattern matches at every position without moving start forward, so the loop below
    // would not end.
    if (from.empty()) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (;;) {
        const size_t pos = text.find(from, start);
        if (pos == std::string::npos) {
            break;
        }
        out.append(text, start, pos - start);
        out.append(to);
        // Continues behind the match in the source text, so inserted text is not searched again:
        // replacing "aa" with "a" in "aaa" gives "aa".
        start = pos + from.size();
    }
    out.append(text, start);
    return out;
}

// Looks for close only behind open, so both markers may be the same text. "a[b]c" with "[" and "]"
// gives "b". An empty result can mean a missing marker or nothing between the two.
std::string substringBetween(const std::string& text, const std::string& open, const std::string& close) {
    const size_t begin = text.find(open);
    if (begin == std::string::npos) {
        return std::string();
    }
    const size_t from = begin + open.size();
    const size_t end = text.find(close, from);
    if (end == std::string::npos) {
        return std::string();
    }
    return text.substr(from, end - from);
}

bool isQuote(char c) {
    return c == '\'' || c == '"';
}

std::string concat(const std::string& a, const std::string& b) {
    return a + b;
}

// Accepts "true" and "false" in any letter case. Other text, including empty text, also gives
// false but leaves a debug line.
bool readBool(const std::string& text) {
    const std::string lower = toLower(text);
    if (lower == "true") {
        return true;
    }
    if (lower != "false") {
        VYX_LOG_DEBUG("Failed to convert string to bool value, returning false by default");
    }
    return false;
}

bool toDouble(const std::string& text, double& out) {
    // Parsed with "." as the decimal point whatever the process locale says.
    const char* begin = text.c_str();
    char* end = nullptr;
    // Only the numeric category is needed, as it decides the decimal point. The locale object is
    // made for this call and must be freed after use.
    locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    if (cLocale != static_cast<locale_t>(0)) {
        out = strtod_l(begin, &end, cLocale);
        freelocale(cLocale);
    } else {
        out = std::strtod(begin, &end);
    }
    // The whole text has to be consumed: "1.5x" stores 1.5 in out but returns false, so out counts
    // only after true.
    return !text.empty() && end == begin + text.size();
}

std::string toHex(uint8_t byte) {
    return fmt::format("{:02x}", byte);
}

// Takes two digits per byte; an odd last digit forms a byte of its own, so "abc" gives 0xab and
// 0x0c. The reserve rounds up for that case.
std::vector<uint8_t> hexDecode(const std::string& text) {
    std::vector<uint8_t> bytes;
    bytes.reserve((text.size() + 1) / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        bytes.push_back(static_cast<uint8_t>(std::strtol(pair.c_str(), nullptr, 16)));
    }
    return bytes;
}

namespace {

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const char* alphabetFor(int flags) {
    return (flags & Base64UrlSafe) != 0 ? kUrlAlphabet : kStandardAlphabet;
}

} // namespace

std::string base64Encode(const std::string& bytes, int flags) {
    const char* alphabet = alphabetFor(flags);
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    // Filling with '=' first means the tail only overwrites what it needs and the padding is
    // already there.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    size_t o = 0;
    size_t i = 0;
    const auto byteAt = [&](size_t index) {
        // Going through uint8_t stops bytes from 0x80 up from being sign-extended and spilling
        // into the neighbouring bits.
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[index]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (byteAt(i) << 16) | (byteAt(i + 1) << 8) | byteAt(i + 2);
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = alphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        const uint32_t v = byteAt(i) << 16;
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        // Two bytes fill 16 of the 24 bits, which takes three characters: "Ma" is 0x4D6100, giving
        // the indexes 19, 22 and 4, so "TWE" and one '=' left from the fill.
        const uint32_t v = (byteAt(i) << 16) | (byteAt(i + 1) << 8);
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
    }
    if ((flags & Base64NoPadding) != 0) {
        // Neither alphabet contains '=', so this removes padding and no data.
        while (!out.empty() && out.back() == '=') {
            out.pop_back();
        }
    }
    return out;
}

// Inverts the chosen alphabet into a lookup table and gathers 6 bits per character, writing three
// bytes after every fourth. Decoding ends at the first '=' or at the end of the text, so input
// with and without padding gives the same bytes.
std::string base64Decode(const std::string& text, int flags) {
    const char* alphabet = alphabetFor(flags);
    std::array<int, 256> values;
    values.fill(0);
    for (int i = 0; i < 64; ++i) {
        values[static_cast<uint8_t>(alphabet[i])] = i;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') {
            break;
        }
        acc = (acc << 6) | static_cast<uint32_t>(values[static_cast<uint8_t>(c)]);
        if (++count == 4) {
            out.push_back(static_cast<char>((acc >> 16) & 0xff));
            out.push_back(static_cast<char>((acc >> 8) & 0xff));
            out.push_back(static_cast<char>(acc & 0xff));
            acc = 0;
            count = 0;
        }
    }
    // Two left-over characters carry 12 bits, of which the low 4 are fill; three carry 18 with 2
    // of fill. "TWE" gathers 79236, and shifting by 10 and by 2 gives 0x4D and 0x61, "Ma".
    if (count == 2) {
        out.push_back(static_cast<char>((acc >> 4) & 0xff));
    } else if (count == 3) {
        out.push_back(static_cast<char>((acc >> 10) & 0xff));
        out.push_back(static_cast<char>((acc >> 2) & 0xff));
    }
    return out;
}

// Letters, digits and "-._~" stay; each other byte becomes '%' and two lower-case hex digits, so a
// space gives "%20" and '/' gives "%2f". The static table is initialised once, even when several
// threads make the first call together.
std::string percentEncode(const std::string& text) {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> t;
        for (int b = 0; b < 256; ++b) {
            const char c = static_cast<char>(b);
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == '-' || c == '.' || c == '_' || c == '~';
            t[b] = plain ? std::string(1, c) : fmt::format("%{:02x}", b);
        }
        return t;
    }();
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        out.append(table[static_cast<uint8_t>(c)]);
    }
    return out;
}

std::string fileNameOf(const std::string& path) {
    const size_t sep = path.find_last_of("\\/:");
    const size_t start = sep == std::string::npos ? 0 : sep + 1;
    const size_t dot = path.rfind('.');
    // A dot before the last component belongs to a folder name and is ignored: "/a.b/file" gives
    // "file". Only the last extension goes, so "x.tar.gz" gives "x.tar".
    const size_t end = (dot == std::string::npos || dot < start) ? path.size() : dot;
    return path.substr(start, end - start);
}

} // namespace vyx::foundation
