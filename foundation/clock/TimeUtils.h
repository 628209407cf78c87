#pragma once

#include <cstdint>
#include <string>

#include "foundation/clock/IClock.h"

namespace vyx::foundation {

// The clock's current time in ticks.
int64_t nowTicks(const IClock& clock);

// Formats `ticks` with {fmt} named fields: year, month, day, hour, min, sec, ms, tm (strftime
// conversions after the colon) and zone ("Z" for UTC, empty for local time). A malformed pattern
// throws the formatting library's error; every pattern in use is a constant.
std::string formatTimestamp(int64_t ticks, bool localTime, const std::string& pattern);

// strftime of `seconds` (0: now) with `format`, "%Y-%m-%dT%H:%M:%SZ" when empty; "" when the
// result would exceed 127 characters.
std::string toIso8601Utc(int64_t seconds, bool localTime, const std::string& format);

// Reads `text` with the strftime-like `format` as a UTC time and returns it in ticks. A text that
// does not match gives a meaningless value.
int64_t parseTime(const std::string& text, const std::string& format);

} // namespace vyx::foundation
