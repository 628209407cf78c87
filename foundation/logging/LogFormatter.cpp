#include "foundation/logging/LogFormatter.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/clock/TimeUtils.h"

namespace vyx {

namespace {

constexpr const char* kLineTemplate =
    "{linenum:>6}{sep}[{datetime}]{sep}{threadid:>6}{sep}{severity:<8}{sep}({function}){sep}{message}";
constexpr const char* kDateTimeTemplate =
    "{year}-{month:02}-{day:02}T{hour:02}:{min:02}:{sec:02}.{ms:03}{zone}";

constexpr const char* kSeverityNames[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERBOSE", "???"};

} // namespace

const char* severityName(int severity) {
    if (severity < 0) {
        severity = 0;
    } else if (severity > 6) {
        severity = 6;
    }
    return kSeverityNames[severity];
}

void IFormatter::formatTo(const LogRecord& record, std::string& out) {
    std::ostringstream stream;
    format(record, stream);
    out.append(stream.str());
}

namespace {

// The date-time part up to the seconds changes once a second; it is kept per thread so that
// formatting stays free of shared state.
struct SecondCache {
    int64_t seconds = INT64_MIN;
    bool localTime = false;
    std::string text; // "2021-03-04T05:06:07"
};

void appendDateTime(std::string& out, int64_t ticks, bool localTime) {
    thread_local SecondCache cache;
    int64_t seconds = ticks / kTicksPerSecond;
    int64_t ms = ticks / kTicksPerMillisecond - seconds * 1000;
    if (seconds != cache.seconds || localTime != cache.localTime || cache.text.empty()) {
        // The whole-second part, through the shared template, so both stay the same.
        std::string full =
            foundation::formatTimestamp(seconds * kTicksPerSecond, localTime, kDateTimeTemplate);
        const size_t dot = full.rfind('.');
        cache.text = dot == std::string::npos ? full : full.substr(0, dot);
        cache.seconds = seconds;
        cache.localTime = localTime;
    }
    out.append(cache.text);
    out.push_back('.');
    if (ms < 0) {
        // Before 1970 the template prints the truncated value as it is.
        fmt::format_to(std::back_inserter(out), "{:03}", ms);
    } else {
        out.push_back(static_cast<char>('0' + ms / 100));
        out.push_back(static_cast<char>('0' + (ms / 10) % 10));
        out.push_back(static_cast<char>('0' + ms % 10));
    }
    if (!localTime) {
        out.push_back('Z');
    }
}

constexpr uint64_t kEveryByte = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Non-zero when one of the eight bytes of v is below `limit` (at most 0x80).
constexpr uint64_t byteBelow(uint64_t v, uint64_t limit) {
    return (v - kEveryByte * limit) & ~v & kHighBits;
}

// Non-zero when one of the eight bytes of v is below 0x20, is 0x7f, or is 0xc2 (the first byte
// of a C1 control): the bytes that may need escaping.
constexpr uint64_t mayNeedEscape(uint64_t v) {
    return byteBelow(v, 0x20) | byteBelow(v ^ (kEveryByte * 0x7f), 1) | byteBelow(v ^ (kEveryByte * 0xc2), 1);
}

// Length of the leading part of text, in whole groups of bytes, that holds nothing to escape.
size_t cleanPrefix(std::string_view text) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i lastControl = _mm_set1_epi8(0x1f);
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i c1Lead = _mm_set1_epi8(static_cast<char>(0xc2));
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, c1Lead)));
        if (_mm_movemask_epi8(hit) != 0) {
            return i;
        }
    }
#endif
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t v;
        std::memcpy(&v, text.data() + i, sizeof(v));
        if (mayNeedEscape(v) != 0) {
            break;
        }
    }
    return i;
}

} // namespace

void appendEscapedLogText(std::string_view text, std::string& out) {
    // Most messages hold nothing to escape: skip eight bytes at a time to the first group that may,
    // and copy a message without one in a single append.
    size_t start = 0;
    for (size_t i = cleanPrefix(text); i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t width = 0;
        if (c < 0x20 || c == 0x7f) {
            width = 1;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 controls (U+0080..U+009F), which some terminals obey like escape sequences.
            width = 2;
        } else {
            continue;
        }
        out.append(text.data() + start, i - start);
        for (size_t k = 0; k < width; ++k) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            const auto b = static_cast<unsigned char>(text[i + k]);
            const char escaped[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
            out.append(escaped, 4);
        }
        i += width - 1;
        start = i + 1;
    }
    out.append(text.data() + start, text.size() - start);
}

void CsvFormatter::formatTo(const LogRecord& record, std::string& out) {
    // Same text as the line template, written field by field.
    const char sep = mSeparator;
    fmt::format_to(std::back_inserter(out), "{:>6}{}[", record.lineNumber, sep);
    appendDateTime(out, record.time, record.localTime != 0);
    fmt::format_to(std::back_inserter(out), "]{}{:>6}{}{:<8}{}(", sep, record.threadId, sep,
                   severityName(record.severity), sep);
    out.append(record.function != nullptr ? record.function : "");
    out.push_back(')');
    out.push_back(sep);
    appendEscapedLogText(record.message, out);
}

std::string formatWithLineTemplate(const LogRecord& record, char separator) {
    const std::string datetime =
        foundation::formatTimestamp(record.time, record.localTime != 0, kDateTimeTemplate);
    return fmt::format(fmt::runtime(kLineTemplate), fmt::arg("linenum", record.lineNumber),
                       fmt::arg("sep", separator), fmt::arg("datetime", datetime),
                       fmt::arg("threadid", record.threadId),
                       fmt::arg("severity", severityName(record.severity)),
                       fmt::arg("function", record.function != nullptr ? record.function : ""),
                       fmt::arg("message", escapeLogText(record.message)));
}

void CsvFormatter::format(const LogRecord& record, std::ostream& out) {
    std::string line;
    formatTo(record, line);
    out << line;
}

std::string escapeLogText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscapedLogText(text, out);
    return out;
}

std::string boundedLogText(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return std::string(text);
    }
    return std::string(text.substr(0, maxBytes)) + "...";
}

std::unique_ptr<IFormatter> createCsvFormatter() {
    return std::make_unique<CsvFormatter>('\t');
}

} // namespace vyx
