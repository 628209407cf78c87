/*
 * Compares the text and return value of Strftime with fixed strings, with the system's own
 * strftime and strftime_l, and with names supplied by the caller. Many cases build a normalized
 * UTC time with makeTime and pass it through format, so that one string comparison covers both the
 * text and the returned length. The capacity and failure cases call Strftime directly because they
 * need control of the buffer size and the raw result. The time zone case changes the process-wide
 * TZ variable and puts it back before it ends, so later tests see the earlier setting.
 */
#include <gtest/gtest.h>

#include <locale.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/stdc/StdCTime.h"

namespace {

using Vey::StdC::Strftime;

// Takes a full year and a month counted from 1. The round trip through timegm and gmtime_r fills
// in tm_wday and tm_yday, which weekday, week and day-of-year conversions read. 5 March 2021 gets
// tm_wday 5 and tm_yday 63.
std::tm makeTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    const time_t seconds = timegm(&t);
    gmtime_r(&seconds, &t);
    return t;
}

std::string format(const char* text, const std::tm& t) {
    char buffer[512];
    const size_t n = Strftime(buffer, sizeof(buffer), text, &t);
    return std::string(buffer, n);
}

TEST(Strftime, ConversionsOfTheCrashReports) {
    const std::tm t = makeTime(2021, 3, 5, 13, 7, 9);
    char buffer[64];
    EXPECT_EQ(Strftime(buffer, sizeof(buffer), "%Y-%m-%d", &t), 10u);
    EXPECT_STREQ(buffer, "2021-03-05");
    EXPECT_EQ(format("%y-%m-%d %H.%M.%S", t), "21-03-05 13.07.09");
    EXPECT_EQ(format("%Y-%m-%d %H:%M:%S", t), "2021-03-05 13:07:09");
}

TEST(Strftime, FieldsAndFlags) {
    const std::tm t = makeTime(2021, 3, 5, 0, 30);
    // The # flag drops the padding: day 5 is " 5" or "05" without it and "5" with it.
    EXPECT_EQ(format("[%e][%#d][%d][%#e]", t), "[ 5][5][05][5]");
    EXPECT_EQ(format("%I %p", t), "12 AM");
    EXPECT_EQ(format("%I %p", makeTime(2021, 3, 5, 13)), "01 PM");
    EXPECT_EQ(format("%j", makeTime(2021, 1, 1)), "001");
    EXPECT_EQ(format("%#j|%#H|%#C|%#y", makeTime(2000, 1, 1)), "1|0|20|0");
    // An unknown letter such as Q comes out as itself, %G and %g give no text, and the E and O
    // modifiers change nothing here.
    EXPECT_EQ(format("%Q|%G%g|%Ey|%Od", t), "Q||21|05");
    EXPECT_EQ(format("100%", t), "100%");
    EXPECT_EQ(format("%%|%n|%t", t), "%|\n|\t");
}

TEST(Strftime, CapacityIncludesTheTerminator) {
    const std::tm t = makeTime(2021, 3, 5);
    char buffer[16];
    // Ten characters need eleven places, so capacity 10 fails with 0 and 11 succeeds.
    EXPECT_EQ(Strftime(buffer, 10, "%Y-%m-%d", &t), 0u);
    EXPECT_EQ(Strftime(buffer, 11, "%Y-%m-%d", &t), 10u);
    EXPECT_STREQ(buffer, "2021-03-05");
    EXPECT_EQ(Strftime(buffer, 0, "x", &t), 0u);
    // An empty format also returns 0 but still writes the terminator, so 0 alone does not prove
    // failure.
    EXPECT_EQ(Strftime(buffer, 1, "", &t), 0u);
    EXPECT_STREQ(buffer, "");
}

TEST(Strftime, OutOfRangeNamesFail) {
    std::tm t = makeTime(2021, 3, 5);
    char buffer[32];
    // Month index 12 has no name, so %b fails, while %m still prints two digits.
    t.tm_mon = 12;
    EXPECT_EQ(Strftime(buffer, sizeof(buffer), "%b", &t), 0u);
    EXPECT_EQ(Strftime(buffer, sizeof(buffer), "%m", &t), 2u);
    t.tm_mon = 2;
    t.tm_wday = -1;
    EXPECT_EQ(Strftime(buffer, sizeof(buffer), "%A", &t), 0u);
}

TEST(Strftime, CallerNames) {
    Vey::StdC::TimeNames names = Vey::StdC::kDefaultTimeNames;
    names.months[2] = "Maerz";
    names.pm = "nachm.";
    names.time12Format = "%I.%M %p";
    char buffer[64];
    const std::tm t = makeTime(2021, 3, 5, 15, 4);
    // %r expands through the replaced time12Format: 15:04 becomes "03.04" followed by the caller's
    // pm text.
    ASSERT_GT(Strftime(buffer, sizeof(buffer), "%B %r", &t, &names), 0u);
    EXPECT_STREQ(buffer, "Maerz 03.04 nachm.");
}

TEST(Strftime, TimeZones) {
    const char* saved = std::getenv("TZ");
    // Copied before setenv runs, since changing the environment can invalidate the pointer from
    // getenv.
    const std::string previous = saved != nullptr ? saved : "";
    std::tm t = makeTime(2021, 7, 1);
    // POSIX TZ offsets count westward as positive, so CET-1 prints as +0100 and WAT+1 as -0100.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    t.tm_isdst = 1;
    // The standard offset only, whatever the daylight-saving flag.
    EXPECT_EQ(format("%z %Z", t), "+0100 CEST");
    t.tm_isdst = 0;
    EXPECT_EQ(format("%Z", t), "CET");
    setenv("TZ", "WAT+1", 1);
    EXPECT_EQ(format("%z %Z", t), "-0100 WAT");
    setenv("TZ", "IST-5:30", 1);
    EXPECT_EQ(format("%z", t), "+0530");
    if (saved != nullptr) {
        setenv("TZ", previous.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(Strftime, LocaleDateAndTimeFollowTheSystem) {
    const std::tm t = makeTime(2021, 3, 5, 13, 7, 9);
    char expectedDate[64];
    char expectedTime[64];
    locale_t locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) {
        locale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    }
    ASSERT_NE(locale, static_cast<locale_t>(0));
    strftime_l(expectedDate, sizeof(expectedDate), "%x", &t, locale);
    strftime_l(expectedTime, sizeof(expectedTime), "%X", &t, locale);
    freelocale(locale);
    EXPECT_EQ(format("%x", t), expectedDate);
    EXPECT_EQ(format("%#x", t), expectedDate);
    EXPECT_EQ(format("%X", t), expectedTime);
    EXPECT_EQ(format("%c", t), std::string(expectedDate) + " " + expectedTime);
}

// Every day of 1999 to 2032 at varying times, against glibc's strftime in the C locale.
TEST(Strftime, AgreesWithGlibcOnSharedConversions) {
    const char* const formats[] = {
        "%a|%A|%b|%h|%B|%C|%d|%D|%e|%F|%H|%I|%j|%m|%M|%S|%p|%R|%T|%r|%U|%u|%V|%W|%w|%y|%Y|%%",
        "%Ey|%EY|%OH|%Om|%Od|%OV|%n%t",
        "week %V of day %j (%a %d %b), %U/%W",
    };
    std::tm first = makeTime(1999, 1, 1);
    const time_t start = timegm(&first);
    int failures = 0;
    // 34 * 366 is 12444 days, 25 more than the 34 years hold, so the loop runs slightly into 2033.
    for (int day = 0; day < 34 * 366; ++day) {
        // The last term moves the time of day along with the date: day 1 is tested at 01:03:17.
        const time_t when = start + static_cast<time_t>(day) * 86400 + (day * 3797) % 86400;
        std::tm t{};
        gmtime_r(&when, &t);
        for (const char* f : formats) {
            char expected[256];
            char actual[256];
            const size_t expectedLength = strftime(expected, sizeof(expected), f, &t);
            const size_t actualLength = Strftime(actual, sizeof(actual), f, &t);
            // Every mismatch is counted, but only the first ten are printed.
            if ((expectedLength != actualLength || std::string(expected) != actual) && ++failures <= 10) {
                ADD_FAILURE() << f << ": glibc \"" << expected << "\", ours \"" << actual << "\"";
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

} // namespace
