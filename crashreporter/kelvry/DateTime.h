#pragma once

// Calendar date-time of the report library: seconds counted from the proleptic Gregorian calendar
// so that 0001-01-01 00:00:00 is 86400, plus nanoseconds.

#include <cstdint>
#include <ctime>

namespace Vey::StdC {

bool isLeapYear(int64_t year);

class DateTime {
public:
    enum class Clock : int32_t { kUtc = 1, kLocal = 2 };
    enum Parameter : int32_t {
        kYear = 1,
        kMonth = 2,
        kWeekOfYear = 3,
        kWeekOfMonth = 4,
        kDayOfYear = 5,
        kDayOfMonth = 6,
        kDayOfWeek = 7, // 1 Sunday .. 7 Saturday
        kHour = 8,
        kMinute = 9,
        kSecond = 10,
        kNanosecond = 11,
    };

    DateTime() = default;
    DateTime(int64_t seconds, uint32_t nanoseconds) : mSeconds(seconds), mNanoseconds(nanoseconds) {}

    void setNow(Clock clock, bool withMilliseconds);
    // Year, month or day of 0 or -1 and hour, minute, second or nanosecond of -1 keep that part.
    void set(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
             int64_t nanosecond);
    int64_t get(int32_t parameter) const;
    void toTm(std::tm& out) const;

    int64_t seconds() const { return mSeconds; }
    uint32_t nanoseconds() const { return mNanoseconds; }

private:
    int64_t mSeconds = 0;
    uint32_t mNanoseconds = 0;
};

} // namespace Vey::StdC
