/*
 * Checks two clocks that count in 100-nanosecond ticks. A fake source with settable readings lets
 * one test move system time and steady time separately. The other tests read the real time, so
 * they check bounds instead of exact values.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "foundation/clock/DefaultClock.h"
#include "foundation/clock/TrustedClock.h"

namespace {

class FakeSystemTime : public vyx::ISystemTime {
public:
    int64_t systemTicks() const override { return system.load(); }
    int64_t steadyNanoseconds() const override { return steady.load(); }
    std::atomic<int64_t> system{0};
    std::atomic<int64_t> steady{0};
};

TEST(TrustedClock, AnchorsAtWholeSecondAndFollowsSteadyTimeOnly) {
    FakeSystemTime source;
    source.system = 16'000'000'004'567'891;
    source.steady = 5'000'000'000;
    vyx::TrustedClock clock(source);
    // The start is cut to the whole second: 1,600,000,000.4567891 s becomes 1,600,000,000 s.
    EXPECT_EQ(clock.now(), 16'000'000'000'000'000);
    EXPECT_EQ(clock.nowSeconds(), 1'600'000'000);
    EXPECT_EQ(clock.secondsSince(clock.nowSeconds()), 0);

    // The system clock jumps back an hour; ten seconds of steady time pass.
    source.system = 16'000'000'004'567'891 - 36'000'000'000;
    source.steady = 15'000'000'000;
    // Ten steady seconds are 10,000,000,000 ns, or 100,000,000 ticks; the system reading no longer
    // counts.
    EXPECT_EQ(clock.now(), 16'000'000'000'000'000 + 100'000'000);
    EXPECT_EQ(clock.since(16'000'000'000'000'000), 100'000'000);
    EXPECT_EQ(clock.secondsSince(1'600'000'000), 10);

    // Sub-tick nanoseconds are dropped by integer division.
    source.steady = 15'000'000'199;
    EXPECT_EQ(clock.now(), 16'000'000'000'000'000 + 100'000'001);
}

TEST(TrustedClock, StartsAtTheSystemSecond) {
    vyx::DefaultClock system;
    const int64_t before = system.nowSeconds();
    vyx::TrustedClock clock;
    const int64_t trusted = clock.nowSeconds();
    const int64_t after = system.nowSeconds();
    // The trusted start is cut down to a second, so it cannot run ahead of the later system
    // reading.
    EXPECT_GE(trusted, before - 1);
    EXPECT_LE(trusted, after);
}

TEST(DefaultClock, ReadsTheSystemTimeInTicks) {
    vyx::DefaultClock& clock = vyx::DefaultClock::instance();
    const int64_t ticks = clock.now();
    EXPECT_GT(ticks, 16'000'000'000'000'000); // after 2020
    EXPECT_GE(clock.since(ticks), 0);
    EXPECT_GE(clock.nowSeconds(), ticks / vyx::kTicksPerSecond);
    EXPECT_GE(clock.secondsSince(clock.nowSeconds()), 0);
    // The second may turn over between the two readings, so 1 is allowed.
    EXPECT_LE(clock.secondsSince(clock.nowSeconds()), 1);
}

} // namespace
