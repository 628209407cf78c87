/*
 * Drives an error accumulator with a hand-set clock and checks when its listeners are called. A
 * severity fires when enough of its events fall within its window, then stays silent until a
 * reset. The fixture joins clock, accumulator and a list of fired severities, and its reportAt
 * sets the time before each event. The last two tests report directly, so their clock stands still
 * and no event can expire.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/core/TestSupport.h"
#include "foundation/errors/ErrorAccumulator.h"
#include "support/RecordingLogger.h"

namespace {

using vyx::ErrorAccumulator;
using vyx::ErrorSeverity;
using vyx::ErrorThreshold;

// Time moves only when a test writes the seconds field. Ticks are derived from the same field, so
// both units agree, and the atomic lets several threads read it without a lock.
class ManualClock : public vyx::IClock {
public:
    int64_t nowSeconds() const override { return seconds.load(); }
    int64_t secondsSince(int64_t s) const override { return nowSeconds() - s; }
    int64_t now() const override { return seconds.load() * vyx::kTicksPerSecond; }
    int64_t since(int64_t t) const override { return now() - t; }
    std::atomic<int64_t> seconds{1000};
};

// The clock is declared before the accumulator because members are built in that order and the
// accumulator's constructor is handed the clock. The listener captures this, so a fixture must
// stay where it was built. Severities left at {0, 0} have a count of zero and don't fire.
struct Fixture {
    explicit Fixture(ErrorThreshold minor, ErrorThreshold major = {0, 0}, ErrorThreshold critical = {0, 0})
        : accumulator(minor, major, critical, clock) {
        accumulator.addListener(
            [this](ErrorSeverity severity) { fired.push_back(static_cast<int32_t>(severity)); });
    }
    // Reports one event at each given time (seconds from 1000).
    void reportAt(std::initializer_list<int64_t> times, ErrorSeverity severity = ErrorSeverity::Minor) {
        // Times are absolute, not steps: {0, 31} sets the clock to 1000 and then 1031.
        for (const int64_t t : times) {
            clock.seconds = 1000 + t;
            accumulator.reportEvent(severity);
        }
    }
    ManualClock clock;
    ErrorAccumulator accumulator;
    std::vector<int32_t> fired;
};

TEST(ErrorAccumulator, WindowsAndCounts) {
    struct Case {
        ErrorThreshold threshold;
        std::vector<int64_t> times;
        size_t fires;
    };
    // A threshold is a count and a window in seconds. In the row with times up to 40, the event at
    // 0 is gone by 31, while the one at 10 is exactly 30 old at 40 and still counts; that makes
    // four, one short of five.
    const Case cases[] = {
        {{1, 0}, {0}, 1},
        {{1, 0}, {0, 0, 5}, 1},            // triggered: later events ignored
        {{2, 30}, {0, 31}, 0},             // the first expired
        {{2, 30}, {0, 30}, 1},             // exactly at the window's edge stays
        {{5, 30}, {0, 1, 2, 3, 4}, 1},     // the default minor threshold
        {{5, 30}, {0, 10, 20, 31, 40}, 0}, // never five within 30 s
        {{3, 0}, {0, 1000, 100000}, 1},    // no window: events never expire
        {{0, 30}, {0, 0, 0, 0}, 0},        // disabled
    };
    for (const Case& c : cases) {
        // A severity that has fired ignores later events, so each case needs its own accumulator.
        Fixture f(c.threshold);
        for (const int64_t t : c.times) {
            f.reportAt({t});
        }
        EXPECT_EQ(f.fired.size(), c.fires) << c.threshold.count << "/" << c.threshold.windowSeconds;
    }
}

// Critical fires on its first event and Major on its second, at time 2, which gives {2, 1}. The
// lone Minor event is below five, and the values 3 and -1 must neither fire nor add to another
// severity's count.
TEST(ErrorAccumulator, SeveritiesAreIndependentAndUnknownOnesIgnored) {
    Fixture f({5, 30}, {2, 30}, {1, 0});
    f.reportAt({0}, ErrorSeverity::Critical);
    f.reportAt({0}, ErrorSeverity::Major);
    f.reportAt({1}, ErrorSeverity::Minor);
    f.reportAt({2}, ErrorSeverity::Major);
    f.reportAt({3}, static_cast<ErrorSeverity>(3));
    f.reportAt({3}, static_cast<ErrorSeverity>(-1));
    EXPECT_EQ(f.fired, (std::vector<int32_t>{2, 1}));
}

// Reset clears both the fired state and the stored times but keeps the listeners. Had times 0 and
// 1 been kept, the event at 2 would fire at once.
TEST(ErrorAccumulator, ResetArmsAgainWithNoHistory) {
    Fixture f({2, 30});
    f.reportAt({0, 1});
    ASSERT_EQ(f.fired.size(), 1u);
    f.accumulator.reset();
    f.reportAt({2});
    EXPECT_EQ(f.fired.size(), 1u); // earlier times were forgotten
    f.reportAt({3});
    EXPECT_EQ(f.fired.size(), 2u);
}

TEST(ErrorAccumulator, LogsWarningAndListenersMayReenter) {
    vyx::test::RecordingLogger logger;
    Fixture f({1, 0}, {1, 0});
    int nested = 0;
    f.accumulator.addListener([&](ErrorSeverity severity) {
        // The severity test and the counter limit this to one nested report, so the listener can't
        // recurse without end.
        if (severity == ErrorSeverity::Major && nested++ == 0) {
            f.accumulator.reportEvent(ErrorSeverity::Minor); // re-entering from a listener must not deadlock
        }
    });
    f.reportAt({0}, ErrorSeverity::Major);
    EXPECT_EQ(f.fired, (std::vector<int32_t>{1, 0}));
    const auto records = logger.records();
    // The Major record comes first although the Minor one is raised inside a listener, so the
    // warning has to be logged before the listeners are called.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].severity, vyx::ILogger::Warn);
    EXPECT_EQ(records[0].function, "vyx::ErrorAccumulator::reportEvent");
    EXPECT_EQ(records[0].message, "Error threshold reached.  severity[1]");
    EXPECT_EQ(records[1].message, "Error threshold reached.  severity[0]");
}

// Four threads send 800 reports against a count of 100 with no window. Many reports arrive past
// the threshold, but just one may be the one that fires.
TEST(ErrorAccumulator, ConcurrentReportsFireOnce) {
    Fixture f({100, 0});
    std::atomic<int> fired{0};
    f.accumulator.addListener([&](ErrorSeverity) { fired++; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                f.accumulator.reportEvent(ErrorSeverity::Minor);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(fired.load(), 1);
}

TEST(ErrorAccumulator, ThresholdRecordKeysSeveritiesInOrder) {
    ManualClock clock;
    vyx::ErrorThresholds record; // defaults: 5/30, 2/30, 1/0
    ErrorAccumulator accumulator(record, clock);
    std::vector<int32_t> fired;
    accumulator.addListener([&](ErrorSeverity s) { fired.push_back(static_cast<int32_t>(s)); });
    accumulator.reportEvent(ErrorSeverity::Critical);
    accumulator.reportEvent(ErrorSeverity::Major);
    accumulator.reportEvent(ErrorSeverity::Major);
    // Four Minor events stay one below the default count of five; the single report after the
    // check is the fifth and adds the 0.
    for (int i = 0; i < 4; ++i) {
        accumulator.reportEvent(ErrorSeverity::Minor);
    }
    EXPECT_EQ(fired, (std::vector<int32_t>{2, 1}));
    accumulator.reportEvent(ErrorSeverity::Minor);
    EXPECT_EQ(fired, (std::vector<int32_t>{2, 1, 0}));
}

} // namespace
