/*
 * Supplies the wall-clock and monotonic readings behind systemTime, taken from the kernel's clocks
 * at each call.
 */
#include <time.h>

#include "foundation/clock/ISystemTime.h"

namespace vyx {

namespace {

class LinuxSystemTime final : public ISystemTime {
public:
    int64_t systemTicks() const override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        // For example 2 s and 350 ns give 20,000,003 ticks; the last 50 ns are dropped.
        return static_cast<int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
    }
    int64_t steadyNanoseconds() const override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
};

} // namespace

const ISystemTime& systemTime() {
    static const LinuxSystemTime instance;
    return instance;
}

} // namespace vyx
