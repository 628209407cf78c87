#pragma once

// strftime of the C-library replacement, with English names built in.

#include <cstddef>
#include <ctime>

namespace Vey::StdC {

// Weekday and month names, AM/PM and the four composite formats, in this order.
struct TimeNames {
    const char* abbreviatedWeekdays[7];
    const char* weekdays[7];
    const char* abbreviatedMonths[12];
    const char* months[12];
    const char* am;
    const char* pm;
    const char* dateTimeFormat; // "%a %b %d %H:%M:%S %Y"
    const char* dateFormat;     // "%m/%d/%y"
    const char* timeFormat;     // "%H:%M:%S"
    const char* time12Format;   // "%I:%M:%S %p"
};

extern const TimeNames kDefaultTimeNames;

// Writes the text and a terminator; `names` null selects the built-in table. Returns the characters
// written without the terminator, or 0 when the text does not fit, a name index is out of range or a
// system date or time call fails.
size_t Strftime(char* buffer, size_t capacity, const char* format, const std::tm* time,
                const TimeNames* names = nullptr);

} // namespace Vey::StdC
