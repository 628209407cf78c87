/*
 * Reads the system wall clock afresh at each call and converts its ticks to seconds where asked.
 */
#include "foundation/clock/DefaultClock.h"

#include "foundation/clock/ISystemTime.h"

namespace vyx {

int64_t DefaultClock::nowSeconds() const {
    return now() / kTicksPerSecond;
}

int64_t DefaultClock::secondsSince(int64_t seconds) const {
    // The division drops fractions: 12.9 s against 10 gives 2.
    return (now() - seconds * kTicksPerSecond) / kTicksPerSecond;
}

int64_t DefaultClock::now() const {
    return systemTime().systemTicks();
}

int64_t DefaultClock::since(int64_t ticks) const {
    return now() - ticks;
}

DefaultClock& DefaultClock::instance() {
    static DefaultClock clock;
    return clock;
}

} // namespace vyx
