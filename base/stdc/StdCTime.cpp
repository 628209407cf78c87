/*
 * Expands a strftime format into a bounded buffer. Strftime checks its arguments and wraps the
 * buffer in an Output; expand copies plain characters and passes conversion letters to convert,
 * which writes a field or calls expand again for composites such as %T. A false from any step
 * stops the whole expansion, and Strftime then empties the buffer and returns 0. Names come from
 * the table passed along, while %c, %x and %X take their text from the locale helpers.
 */
#include "base/stdc/StdCTime.h"

#include <cstring>

#include "base/stdc/LocaleTime.h"

namespace Vey::StdC {

// The order must follow the fields of TimeNames. Weekdays start at Sunday and months at January
// because tm_wday and tm_mon index them directly.
const TimeNames kDefaultTimeNames = {
    {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
    {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
    {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
    {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
     "November", "December"},
    "AM",
    "PM",
    "%a %b %d %H:%M:%S %Y",
    "%m/%d/%y",
    "%H:%M:%S",
    "%I:%M:%S %p",
};

namespace {

// Bounded writer over the caller's buffer. With a capacity above 0, the position stays below the
// capacity, which leaves terminate() its byte.
class Output {
public:
    Output(char* buffer, size_t capacity) : mBuffer(buffer), mCapacity(capacity) {}

    // Keeps room for the terminator.
    bool put(const char* text, size_t count) {
        // With capacity 3, two characters fit and a third is refused. A refused piece is not
        // written even in part.
        if (mCapacity == 0 || count >= mCapacity - mPosition) {
            return false;
        }
        std::memcpy(mBuffer + mPosition, text, count);
        mPosition += count;
        return true;
    }
    bool put(const char* text) { return text != nullptr && put(text, std::strlen(text)); }
    bool put(char c) { return put(&c, 1); }

    // A number right aligned in `digits` places with `fillChar`; the alternative form drops leading fill.
    bool number(long value, int digits, char fillChar, bool alternative) {
        // Digits come out lowest first, so the text is built backwards from the end of this array.
        char text[24];
        char* end = text + sizeof(text);
        char* p = end;
        const bool negative = value < 0;
        // Negating in unsigned arithmetic also works for the smallest long, whose positive value
        // does not fit in a long.
        unsigned long magnitude =
            negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            *--p = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative) {
            *--p = '-';
        }
        // `digits` is a minimum, not a limit: 5 in two places becomes "05", or "5" in the
        // alternative form, and a longer number is never cut.
        if (!alternative) {
            while (end - p < digits) {
                *--p = fillChar;
            }
        }
        return put(p, static_cast<size_t>(end - p));
    }

    size_t position() const { return mPosition; }
    void terminate() { mBuffer[mPosition] = 0; }

private:
    char* mBuffer;
    size_t mCapacity;
    size_t mPosition = 0;
};

bool isLeap(long year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// ISO 8601 week number: weeks start on Monday, week 1 holds the year's first Thursday.
int isoWeek(const std::tm& t) {
    const long year = t.tm_year + 1900L;
    // Counts from Monday = 0 to Sunday = 6, whereas tm_wday starts at Sunday = 0.
    const int mondayIndex = (t.tm_wday + 6) % 7;
    // Day of the year of this week's Thursday.
    const int thursday = t.tm_yday - mondayIndex + 3;
    if (thursday < 0) {
        // The week belongs to the last week of the previous year.
        const int previousDays = isLeap(year - 1) ? 366 : 365;
        // Friday, 1 January 2021: the Thursday is day 0 - 4 + 3 = -1, and 2020 had 366 days, so
        // 365 / 7 + 1 gives week 53.
        return (thursday + previousDays) / 7 + 1;
    }
    const int days = isLeap(year) ? 366 : 365;
    // The Thursday falls in the next year, so this is already its week 1. Tuesday, 31 December
    // 2024 is day 365 and its Thursday day 367, past the 366 days of 2024.
    if (thursday >= days) {
        return 1;
    }
    return thursday / 7 + 1;
}

// Declared ahead because convert and expand call each other.
bool expand(Output& out, const char* format, const std::tm& t, const TimeNames& names);

bool convert(Output& out, char c, bool alternative, const std::tm& t, const TimeNames& names) {
    const long year = t.tm_year + 1900L;
    switch (c) {
    case 'a':
    case 'A':
        // Checked because the value indexes the name arrays; the month cases below do the same.
        if (t.tm_wday < 0 || t.tm_wday > 6) {
            return false;
        }
        return out.put(c == 'a' ? names.abbreviatedWeekdays[t.tm_wday] : names.weekdays[t.tm_wday]);
    case 'b':
    case 'h':
    case 'B':
        if (t.tm_mon < 0 || t.tm_mon > 11) {
            return false;
        }
        return out.put(c == 'B' ? names.months[t.tm_mon] : names.abbreviatedMonths[t.tm_mon]);
    case 'C':
        return out.number(year / 100, 2, '0', alternative);
    case 'c': {
        char text[256];
        if (!FormatLocaleDate(t, alternative, text, sizeof(text)) || !out.put(text) || !out.put(' ')) {
            return false;
        }
        return FormatLocaleTime(t, text, sizeof(text)) && out.put(text);
    }
    case 'D':
        return expand(out, "%m/%d/%y", t, names);
    case 'd':
        return out.number(t.tm_mday, 2, '0', alternative);
    case 'e':
        return out.number(t.tm_mday, 2, ' ', alternative);
    case 'F':
        return expand(out, "%Y-%m-%d", t, names);
    case 'G':
    case 'g':
        return true;
    case 'H':
        return out.number(t.tm_hour, 2, '0', alternative);
    case 'I':
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        return out.number(t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12, 2, '0', alternative);
    case 'j':
        return out.number(t.tm_yday + 1, 3, '0', alternative);
    case 'M':
        return out.number(t.tm_min, 2, '0', alternative);
    case 'S':
        return out.number(t.tm_sec, 2, '0', alternative);
    case 'm':
        return out.number(t.tm_mon + 1, 2, '0', alternative);
    case 'n':
        return out.put('\n');
    case 't':
        return out.put('\t');
    case 'p':
        return out.put(t.tm_hour < 12 ? names.am : names.pm);
    case 'R':
        return expand(out, "%H:%M", t, names);
    case 'T':
        return expand(out, "%H:%M:%S", t, names);
    case 'r':
        return expand(out, names.time12Format, t, names);
    case 'U':
        // Weeks start on Sunday, and days before the first Sunday are week 0. If 1 January is a
        // Wednesday, (0 - 3 + 7) / 7 gives 0, and that year's first Sunday, day 4, gives 11 / 7 =
        // 1.
        return out.number((t.tm_yday - t.tm_wday + 7) / 7, 2, '0', alternative);
    case 'u':
        return out.number(t.tm_wday == 0 ? 7 : t.tm_wday, 1, '0', alternative);
    case 'V':
        return out.number(isoWeek(t), 2, '0', alternative);
    case 'W':
        // The same count with weeks starting on Monday. Sunday needs its own formula because it
        // closes a week here although tm_wday is 0: day 6 on a Sunday gives 7 / 7 = 1, still the
        // week begun on Monday, day 0.
        return out.number(t.tm_wday == 0 ? (t.tm_yday + 1) / 7 : (t.tm_yday - t.tm_wday + 8) / 7, 2, '0',
                          alternative);
    case 'w':
        return out.number(t.tm_wday, 1, '0', alternative);
    case 'X': {
        char text[256];
        return FormatLocaleTime(t, text, sizeof(text)) && out.put(text);
    }
    case 'x': {
        char text[256];
        return FormatLocaleDate(t, alternative, text, sizeof(text)) && out.put(text);
    }
    case 'Y':
        return out.number(year, 4, '0', alternative);
    case 'y': {
        // The remainder takes the sign of the year, so a negative one is moved into 0 to 99.
        long y = year % 100;
        if (y < 0) {
            y += 100;
        }
        return out.number(y, 2, '0', alternative);
    }
    case 'Z':
        // A negative tm_isdst, meaning unknown, selects the standard name.
        return out.put(LocalTimeZoneName(t.tm_isdst > 0));
    case 'z': {
        const long offset = LocalStandardOffsetMinutes();
        // The sign is written separately, so hours and minutes are split from the absolute value:
        // -210 becomes "-0330".
        const long magnitude = offset < 0 ? -offset : offset;
        return out.put(offset < 0 ? '-' : '+') && out.number(magnitude / 60, 2, '0', false) &&
               out.number(magnitude % 60, 2, '0', false);
    }
    default:
        // An unknown letter is written without its percent sign, which is also how "%%" yields a
        // single one.
        return out.put(c);
    }
}

bool expand(Output& out, const char* format, const std::tm& t, const TimeNames& names) {
    if (format == nullptr) {
        return false;
    }
    for (const char* p = format; *p != 0; ++p) {
        if (*p != '%') {
            if (!out.put(*p)) {
                return false;
            }
            continue;
        }
        ++p;
        bool alternative = false;
        // '#' selects the alternative form, which for numbers drops the leading fill. 'E' and 'O'
        // are only skipped, so "%Ey" gives the same as "%y".
        if (*p == '#') {
            alternative = true;
            ++p;
        } else if (*p == 'E' || *p == 'O') {
            ++p;
        }
        // The format ended inside a conversion. Returning here matters because the loop's
        // increment would step past the terminator.
        if (*p == 0) {
            return out.put('%');
        }
        if (!convert(out, *p, alternative, t, names)) {
            return false;
        }
    }
    return true;
}

} // namespace

size_t Strftime(char* buffer, size_t capacity, const char* format, const std::tm* time,
                const TimeNames* names) {
    if (buffer == nullptr || capacity == 0 || format == nullptr || time == nullptr) {
        return 0;
    }
    Output out(buffer, capacity);
    // The expansion may have stopped midway, so the partial text is discarded.
    if (!expand(out, format, *time, names != nullptr ? *names : kDefaultTimeNames)) {
        buffer[0] = 0;
        return 0;
    }
    out.terminate();
    // An empty format also returns 0, so that result alone does not prove a failure.
    return out.position();
}

} // namespace Vey::StdC
