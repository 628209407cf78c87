/*
 * Converts between calendar parts and a single count of seconds, with the Gregorian day number as
 * the bridge. setNow reads the system clock and passes its broken-down parts to set, which stores
 * seconds plus nanoseconds; get and toTm work the parts out again on each call. Inside get, month
 * and day are derived from the year, so a change to the year formula reaches them too.
 */
#include "crashreporter/kelvry/DateTime.h"

#include <time.h>

namespace Vey::StdC {

namespace {
constexpr int64_t kDaysBefore[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};
constexpr int64_t kSecondsPerDay = 86400;

// Days in the years before `year`: one leap day per four years, less the centuries, plus every
// fourth century. For 2024 that is 738395 + 505 - 20 + 5 = 738885.
int64_t daysBeforeYear(int64_t year) {
    const int64_t y = year - 1;
    return y * 365 + y / 4 - y / 100 + y / 400;
}
} // namespace

bool isLeapYear(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

void DateTime::setNow(Clock clock, bool withMilliseconds) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm parts{};
    const time_t seconds = now.tv_sec;
    if (clock == Clock::kLocal) {
        localtime_r(&seconds, &parts);
    } else {
        gmtime_r(&seconds, &parts);
    }
    const int64_t milliseconds = withMilliseconds ? now.tv_nsec / 1000000 : 0;
    mSeconds = 0;
    mNanoseconds = 0;
    set(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
        milliseconds * 1000000);
}

void DateTime::set(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                   int64_t nanosecond) {
    // Kept parts are read through get while mSeconds still holds the old value, which is why both
    // fields are written last.
    if (year == 0 || year == -1) {
        year = get(kYear);
    }
    if (month == 0 || month == -1) {
        month = get(kMonth);
    }
    if (day == 0 || day == -1) {
        day = get(kDayOfMonth);
    }
    if (hour == -1) {
        hour = get(kHour);
    }
    if (minute == -1) {
        minute = get(kMinute);
    }
    if (second == -1) {
        second = get(kSecond);
    }
    if (nanosecond == -1) {
        nanosecond = mNanoseconds;
    }
    // Month 14 of 2023 becomes month 2 of 2024; this must precede the leap-year choice and the
    // table index below.
    if (month > 12) {
        year += (month - 1) / 12;
        month = (month - 1) % 12 + 1;
    }
    if (month < 1) {
        month = 1;
    }
    const int64_t dayNumber = daysBeforeYear(year) + day + kDaysBefore[isLeapYear(year) ? 1 : 0][month - 1];
    // Day, hour, minute and second are not range-checked, so 32 January simply lands on 1
    // February.
    mSeconds = dayNumber * kSecondsPerDay + hour * 3600 + minute * 60 + second + nanosecond / 1000000000;
    mNanoseconds = static_cast<uint32_t>(nanosecond % 1000000000);
}

int64_t DateTime::get(int32_t parameter) const {
    const int64_t s = mSeconds;
    switch (parameter) {
    case kYear: {
        // 2024-03-01 is day 738946: b is 2023, the corrected day count is 738455, and 738455 / 365
        // + 1 gives 2024.
        const int64_t b = s / 31536000 - 1;
        return (s / kSecondsPerDay + b / 100 - b / 400 - b / 4 - 1) / 365 + 1;
    }
    case kMonth: {
        const int64_t year = get(kYear);
        const int64_t dayOfYear = get(kDayOfYear);
        const int64_t* table = kDaysBefore[isLeapYear(year) ? 1 : 0];
        for (int month = 1; month <= 12; ++month) {
            // Day 61 of a leap year passes 60 (February) and stops at 91, so it is in March.
            if (table[month] >= dayOfYear) {
                return month;
            }
        }
        return 12;
    }
    case kWeekOfYear:
        return (get(kDayOfYear) - 1) / 7 + 1;
    case kWeekOfMonth:
        return (get(kDayOfMonth) - 1) / 7 + 1;
    case kDayOfYear: {
        const int64_t day = s / kSecondsPerDay - daysBeforeYear(get(kYear));
        // A default object holds 0 seconds, which is before day 1; the clamp makes it read as 1
        // January of year 1.
        return day < 1 ? 1 : day;
    }
    case kDayOfMonth: {
        const int64_t year = get(kYear);
        return get(kDayOfYear) - kDaysBefore[isLeapYear(year) ? 1 : 0][get(kMonth) - 1];
    }
    case kDayOfWeek:
        return (s / kSecondsPerDay) % 7 + 1;
    case kHour:
        return (s % kSecondsPerDay) / 3600;
    case kMinute:
        return (s % 3600) / 60;
    case kSecond:
        return s % 60;
    case kNanosecond:
        return mNanoseconds;
    default:
        return 0;
    }
}

void DateTime::toTm(std::tm& out) const {
    out = std::tm{};
    out.tm_sec = static_cast<int>(get(kSecond));
    out.tm_min = static_cast<int>(get(kMinute));
    out.tm_hour = static_cast<int>(get(kHour));
    out.tm_mday = static_cast<int>(get(kDayOfMonth));
    out.tm_mon = static_cast<int>(get(kMonth) - 1);
    out.tm_year = static_cast<int>(get(kYear) - 1900);
    out.tm_wday = static_cast<int>((mSeconds / kSecondsPerDay) % 7);
    out.tm_yday = static_cast<int>(get(kDayOfYear) - 1);
    out.tm_isdst = 0;
}

} // namespace Vey::StdC
