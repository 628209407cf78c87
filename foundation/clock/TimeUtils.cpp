/*
 * Converts between tick counts, whole seconds and text. Both formatters get their calendar fields
 * from one helper built on the reentrant localtime_r and gmtime_r, so concurrent calls share no
 * static buffer. Parsing yields ticks, whereas the strftime formatter takes seconds, so a parsed
 * value has to be divided by kTicksPerSecond before it goes there.
 */
#include "foundation/clock/TimeUtils.h"

#include <ctime>
#include <iomanip>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "foundation/clock/DefaultClock.h"

namespace vyx::foundation {

namespace {

bool breakDown(int64_t seconds, bool localTime, std::tm& out) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    return (localTime ? localtime_r(&t, &out) : gmtime_r(&t, &out)) != nullptr;
}

} // namespace

int64_t nowTicks(const IClock& clock) {
    return clock.now();
}

std::string formatTimestamp(int64_t ticks, bool localTime, const std::string& pattern) {
    const int64_t seconds = ticks / kTicksPerSecond;
    // Total milliseconds less those in the whole seconds: at 10,000,000 ticks a second, 12,345,678
    // ticks give 1 s and 1234 - 1000 = 234 ms.
    const int64_t ms = ticks / kTicksPerMillisecond - seconds * 1000;
    std::tm tm{};
    if (!breakDown(seconds, localTime, tm)) {
        // Clears whatever the failed call may have written, so the output shows year 1900, month
        // 1, day 0.
        tm = std::tm{};
    }
    return fmt::format(
        fmt::runtime(pattern), fmt::arg("year", static_cast<int32_t>(tm.tm_year + 1900)),
        fmt::arg("month", static_cast<int32_t>(tm.tm_mon + 1)),
        fmt::arg("day", static_cast<int32_t>(tm.tm_mday)), fmt::arg("hour", static_cast<int32_t>(tm.tm_hour)),
        fmt::arg("min", static_cast<int32_t>(tm.tm_min)), fmt::arg("sec", static_cast<int32_t>(tm.tm_sec)),
        fmt::arg("ms", ms), fmt::arg("tm", tm), fmt::arg("zone", localTime ? "" : "Z"));
}

std::string toIso8601Utc(int64_t seconds, bool localTime, const std::string& format) {
    if (seconds == 0) {
        seconds = DefaultClock::instance().nowSeconds();
    }
    std::tm tm{};
    if (!breakDown(seconds, localTime, tm)) {
        return std::string();
    }
    char buffer[128];
    const char* fmtText = format.empty() ? "%Y-%m-%dT%H:%M:%SZ" : format.c_str();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const size_t n = std::strftime(buffer, sizeof(buffer), fmtText, &tm);
#pragma GCC diagnostic pop
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the copy
    // must go by n.
    return std::string(buffer, n);
}

int64_t parseTime(const std::string& text, const std::string& format) {
    // Fields the format does not set stay zero; timegm reads day 0 as the last day of the previous
    // month.
    std::tm tm{};
    tm.tm_isdst = 0;
    std::istringstream in(text);
    in >> std::get_time(&tm, format.c_str());
    // Taken as UTC whatever the machine's zone (timegm does exactly that, without the
    // historical-offset errors of mktime minus the current zone offset).
    const std::time_t t = timegm(&tm);
    return static_cast<int64_t>(t) * kTicksPerSecond;
}

} // namespace vyx::foundation
