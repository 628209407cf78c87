/*
 * Checks turning times into text and back. The pattern formatter takes ticks of 100 ns, the ISO
 * 8601 function takes whole seconds, and the parser returns ticks. Local time depends on the
 * process-wide TZ variable, so some tests repeat their checks under several zones and one sets a
 * single zone to get an exact result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "foundation/clock/DefaultClock.h"
#include "foundation/clock/TimeUtils.h"

namespace {

using vyx::foundation::formatTimestamp;
using vyx::foundation::parseTime;
using vyx::foundation::toIso8601Utc;

// '#' in the shape stands for any digit.
bool hasShape(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (shape[i] == '#' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

const std::string kLogPattern = "{year}-{month:02}-{day:02}T{hour:02}:{min:02}:{sec:02}.{ms:03}{zone}";

// Runs the body under several POSIX zone rules (no zone database needed), restoring TZ afterwards.
template <typename F>
void inZones(F body) {
    const char* old = std::getenv("TZ");
    // Copied before the loop, because setenv may change or move the string that getenv pointed to.
    const std::string saved = old != nullptr ? old : "";
    for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "IST-5:30",
                             "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45"}) {
        setenv("TZ", zone, 1);
        tzset();
        body(zone);
    }
    // An unset TZ and an empty one are different states, so each is put back as it was.
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(FormatTimestamp, LogLinePatternInUtc) {
    struct Case {
        // A second has 10,000,000 ticks, so 10,890,000 is 1.089 s.
        int64_t ticks;
        const char* expected;
    };
    const Case cases[] = {
        {10'890'000, "1970-01-01T00:00:01.089Z"},
        {19'999'999, "1970-01-01T00:00:01.999Z"}, // cut, never rounded up
        {0, "1970-01-01T00:00:00.000Z"},
        {16'148'344'470'000'000, "2021-03-04T05:07:27.000Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatTimestamp(c.ticks, false, kLogPattern), c.expected) << c.ticks;
    }
}

TEST(FormatTimestamp, TelemetryPatternAndLocalTime) {
    EXPECT_EQ(formatTimestamp(10'890'000, false, "{tm:%Y-%m-%dT%H:%M:%S}.{ms:03d}"),
              "1970-01-01T00:00:01.089");
    inZones([](const char* zone) {
        const std::string local = formatTimestamp(10'890'000, true, kLogPattern);
        // West of UTC this moment is still in 1969, so only the century is fixed. The zone offsets
        // are whole minutes, which leaves the seconds and milliseconds alike everywhere.
        EXPECT_TRUE(hasShape(local, "19##-##-##T##:##:01.089")) << zone << local;
    });
    // POSIX offsets count westward, so IST-5:30 is 5 h 30 min ahead of UTC.
    setenv("TZ", "IST-5:30", 1);
    tzset();
    EXPECT_EQ(formatTimestamp(10'890'000, true, kLogPattern), "1970-01-01T05:30:01.089");
    unsetenv("TZ");
    tzset();
}

TEST(FormatTimestamp, MalformedPatternThrows) {
    EXPECT_ANY_THROW(formatTimestamp(0, false, "{nosuchfield}"));
    EXPECT_ANY_THROW(formatTimestamp(0, false, "{year"));
}

TEST(ToIso8601Utc, FormatsGivenOrCurrentTime) {
    EXPECT_EQ(toIso8601Utc(1, false, ""), "1970-01-01T00:00:01Z");
    EXPECT_EQ(toIso8601Utc(86'400 * 365, false, "%Y/%m/%d"), "1971/01/01");
    // Zero seconds selects the current time, and an empty pattern the default format.
    const std::string now = toIso8601Utc(0, false, "");
    EXPECT_TRUE(hasShape(now, "20##-##-##T##:##:##Z")) << now;
    // Local time with the default format still ends in Z.
    EXPECT_EQ(toIso8601Utc(1, true, "").back(), 'Z');
    // A result that does not fit 127 characters is empty.
    EXPECT_EQ(toIso8601Utc(1, false, std::string(200, 'x')), "");
    EXPECT_EQ(toIso8601Utc(1, false, std::string(127, 'x')), std::string(127, 'x'));
}

TEST(ParseTime, TakesTextAsUtcInEveryZone) {
    inZones([](const char* zone) {
        EXPECT_EQ(parseTime("1970-01-02T00:00:00", "%Y-%m-%dT%H:%M:%S"), 864'000'000'000) << zone;
        // July is summer time in the EST5EDT and CET zones, so a local offset slipping in would
        // show. The expected value is 1,625,401,815 s times 10,000,000.
        EXPECT_EQ(parseTime("2021-07-04T12:30:15", "%Y-%m-%dT%H:%M:%S"), 16'254'018'150'000'000) << zone;
    });
}

TEST(ParseTime, RoundTripsWithFormatter) {
    const int64_t ticks = 16'254'018'150'000'000;
    // This pattern keeps whole seconds only; the chosen ticks have no fraction to lose.
    const std::string text = formatTimestamp(ticks, false, "{tm:%Y-%m-%dT%H:%M:%S}");
    EXPECT_EQ(parseTime(text, "%Y-%m-%dT%H:%M:%S"), ticks);
}

TEST(NowTicks, ReadsTheClock) {
    const int64_t a = vyx::foundation::nowTicks(vyx::DefaultClock::instance());
    EXPECT_GE(vyx::DefaultClock::instance().since(a), 0);
}

} // namespace
