#pragma once

// Locale-dependent date and time texts and the time zone, as the operating system gives them.

#include <cstddef>
#include <ctime>

namespace Vey::StdC {

// The user's date (long or short form) and time texts; false when the system call fails or the text
// does not fit.
[[nodiscard]] bool FormatLocaleDate(const std::tm& time, bool shortForm, char* out, size_t capacity);
[[nodiscard]] bool FormatLocaleTime(const std::tm& time, char* out, size_t capacity);

// Name of the local time zone, its daylight-saving name when asked.
const char* LocalTimeZoneName(bool daylight);

// Offset of the local standard time east of UTC, in minutes.
long LocalStandardOffsetMinutes();

} // namespace Vey::StdC
