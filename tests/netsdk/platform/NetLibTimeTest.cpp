/*
 * Checks conversion between date text, broken-down time and seconds since 1970, in 64 bits so that
 * dates up to the year 9999 fit. Parsing and NetLibTmToEpoch share one failure value, 0, which
 * means that the epoch itself cannot be told from an error. MakeTm supplies the records, and the C
 * library's timegm and mktime serve as the independent reference. The last test depends on the
 * machine's clock and zone and therefore uses tolerances.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "netsdk/platform/netlib.h"
#include "netsdk/platform/netlibtime.h"

namespace {
// Takes calendar numbers and shifts them to the struct's form: 1994 and 11 are stored as 94 and
// 10. Nothing is range-checked, so tests can build impossible dates, and the weekday is not
// derived from the date; it stays 0, Sunday, unless given.
struct tm MakeTm(int year, int month, int day, int hour, int minute, int second, int weekday = 0) {
    struct tm record;
    memset(&record, 0, sizeof(record));
    record.tm_year = year - 1900;
    record.tm_mon = month - 1;
    record.tm_mday = day;
    record.tm_hour = hour;
    record.tm_min = minute;
    record.tm_sec = second;
    record.tm_wday = weekday;
    return record;
}
} // namespace

TEST(NetLibTime, HttpDatesInAllThreeForms) {
    // The three HTTP date forms, followed by one with leading spaces and one without a weekday;
    // each names the same second.
    const char* texts[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "  Sun, 06 Nov 1994 08:49:37 GMT",
                           "06 Nov 1994 08:49:37 GMT"};
    for (const char* text : texts) {
        EXPECT_EQ(NetLibTimeStrParse(text), 784111777) << text;
    }
    // One second past the epoch is the earliest time that differs from the failure value 0.
    EXPECT_EQ(NetLibTimeStrParse("Thu, 01 Jan 1970 00:00:01 GMT"), 1);
    EXPECT_EQ(NetLibTimeStrParse("Fri, 31 Dec 9999 23:59:59 GMT"), 253402300799LL);
}

TEST(NetLibTime, UnreadableDatesGiveZero) {
    // Each entry breaks one thing: no text, no date, a day beyond the month's end, an unknown
    // month, a missing time of day, an hour above 23.
    const char* texts[] = {"",
                           "garbage",
                           "Sun, 31 Feb 1994 08:49:37 GMT",
                           "Sun, 06 Xyz 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994",
                           "Sun, 06 Nov 1994 25:00:00 GMT"};
    for (const char* text : texts) {
        EXPECT_EQ(NetLibTimeStrParse(text), 0) << text;
    }
    EXPECT_EQ(NetLibTimeStrParse(nullptr), 0);
}

TEST(NetLibTime, CertificateForms) {
    EXPECT_EQ(NetLibTimeStrParseType("941106084937Z", NETLIB_TIMEPARSE_UTCTIME), 784111777);
    EXPECT_EQ(NetLibTimeStrParseType("19941106084937Z", NETLIB_TIMEPARSE_GENTIME), 784111777);
    EXPECT_EQ(NetLibTimeStrParseType("1994-11-06 08:49:37", NETLIB_TIMEPARSE_SEPARATED), 784111777);
    // Slashes, dots and a T are accepted as separators as well as dashes, colons and a space.
    EXPECT_EQ(NetLibTimeStrParseType("1994/11/06T08.49.37", NETLIB_TIMEPARSE_SEPARATED), 784111777);
    // Missing seconds make the text unreadable; they are not taken as zero.
    EXPECT_EQ(NetLibTimeStrParseType("1994-11-06 08:49", NETLIB_TIMEPARSE_SEPARATED), 0);
    EXPECT_EQ(NetLibTimeStrParseType("Sun, 06 Nov 1994 08:49:37 GMT", 1), 784111777);
    // two-digit years: 49 is 2049, 50 is 1950 (before 1970, so no time)
    EXPECT_EQ(NetLibTimeStrParseType("490101000000Z", NETLIB_TIMEPARSE_UTCTIME), 2493072000LL);
    EXPECT_EQ(NetLibTimeStrParseType("500101000000Z", NETLIB_TIMEPARSE_UTCTIME), 0);
    // far-future validity ends convert to their real time
    EXPECT_EQ(NetLibTimeStrParseType("20500101000000Z", NETLIB_TIMEPARSE_GENTIME), 2524608000LL);
    EXPECT_EQ(NetLibTimeStrParseType("99991231235959Z", NETLIB_TIMEPARSE_GENTIME), 253402300799LL);
    EXPECT_EQ(NetLibTimeStrParseType("2050013", NETLIB_TIMEPARSE_GENTIME), 0);
    // February 30 has the right shape, so the day must be checked against its month.
    EXPECT_EQ(NetLibTimeStrParseType("20500230000000Z", NETLIB_TIMEPARSE_GENTIME), 0);
}

TEST(NetLibTime, TmToEpochMatchesTimegm) {
    // Includes century years on both sides of the leap rule: 2000 and 2400 are leap years, 2100
    // and 3000 are not. From the end of January 2038 on, the results no longer fit in a signed
    // 32-bit value.
    const int years[] = {1970, 1999, 2000, 2024, 2038, 2100, 2400, 3000, 9999};
    for (int year : years) {
        for (int month : {1, 2, 3, 12}) {
            struct tm record = MakeTm(year, month, month == 2 ? 28 : 31, 23, 59, 58);
            // timegm may normalise the record it is given, so it gets its own copy.
            struct tm copy = record;
            EXPECT_EQ(NetLibTmToEpoch(&record), (int64_t)timegm(&copy)) << year << "-" << month;
        }
    }
    struct tm leap = MakeTm(2000, 2, 29, 0, 0, 0);
    EXPECT_EQ(NetLibTmToEpoch(&leap), 951782400);
    // The year 2100 divides by 100 but not by 400, so it has no February 29 and the result is 0
    // instead of March 1.
    struct tm noLeap = MakeTm(1900 + 200, 2, 29, 0, 0, 0);
    EXPECT_EQ(NetLibTmToEpoch(&noLeap), 0);
    // One second before the epoch gives 0, not -1.
    struct tm tooEarly = MakeTm(1969, 12, 31, 23, 59, 59);
    EXPECT_EQ(NetLibTmToEpoch(&tooEarly), 0);
    struct tm unset = MakeTm(2000, 1, 1, 0, 0, 0);
    // A negative field is refused, whereas timegm would borrow from the day before.
    unset.tm_hour = -1;
    EXPECT_EQ(NetLibTmToEpoch(&unset), 0);
}

TEST(NetLibTime, ToStringForms) {
    struct tm record = MakeTm(1994, 11, 6, 8, 49, 37, 0);
    char buffer[64];
    EXPECT_STREQ(NetLibTimeToString(&record, NETLIB_TIMEFORM_ISO, 0, buffer, sizeof(buffer)),
                 "1994-11-06T08:49:37Z");
    // A nonzero third argument drops the trailing Z.
    EXPECT_STREQ(NetLibTimeToString(&record, NETLIB_TIMEFORM_ISO, 1, buffer, sizeof(buffer)),
                 "1994-11-06T08:49:37");
    EXPECT_STREQ(NetLibTimeToString(&record, NETLIB_TIMEFORM_COMPACT, 0, buffer, sizeof(buffer)),
                 "19941106T084937Z");
    // The day is padded with a space, not a zero, so a single-digit day leaves two spaces after
    // the comma.
    EXPECT_STREQ(NetLibTimeToString(&record, NETLIB_TIMEFORM_HTTP, 0, buffer, sizeof(buffer)),
                 "Sun,  6 Nov 1994 08:49:37 GMT");
    // An unknown form returns null in place of the buffer.
    EXPECT_EQ(NetLibTimeToString(&record, 7, 0, buffer, sizeof(buffer)), nullptr);
    // Weekdays run from 0 to 6 and months from 0 to 11, so both values lie outside the name
    // tables. They must print as "(null)" while the other fields still come out.
    record.tm_wday = 9;
    record.tm_mon = 12;
    EXPECT_STREQ(NetLibTimeToString(&record, NETLIB_TIMEFORM_HTTP, 0, buffer, sizeof(buffer)),
                 "(null),  6 (null) 1994 08:49:37 GMT");
    // the HTTP form parses back to the same second
    record = MakeTm(2031, 7, 15, 13, 0, 5, 2);
    struct tm copy = record;
    NetLibTimeToString(&record, NETLIB_TIMEFORM_HTTP, 0, buffer, sizeof(buffer));
    EXPECT_EQ(NetLibTimeStrParse(buffer), (int64_t)timegm(&copy));
}

TEST(NetLibTime, ClockAndZone) {
    int64_t now = NetLibTime();
    // The two clocks are read one after the other, so a second may tick over in between.
    EXPECT_NEAR((double)now, (double)time(nullptr), 2.0);
    struct tm local;
    NetLibLocalTime(&local, now);
    struct tm localCopy = local;
    // mktime reads its argument as local time and so undoes the conversion above; it may also
    // rewrite the record, hence the copy.
    time_t back = mktime(&localCopy);
    EXPECT_NEAR((double)back, (double)now, 1.0);
    int32_t offset = NetLibTimeZoneOffset();
    EXPECT_EQ(offset, NetLibTimeZoneOffset());
    // The offset is in seconds and may be negative; the zone furthest from UTC is 14 hours ahead,
    // or 50400.
    EXPECT_LE(offset < 0 ? -offset : offset, 14 * 3600);
}
