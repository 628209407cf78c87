#pragma once

#include <cstdint>

namespace vyx {

// The two operating-system time sources the clocks are built on.
class ISystemTime {
public:
    virtual ~ISystemTime() = default;
    // System wall-clock time in 100-ns ticks since 1970.
    virtual int64_t systemTicks() const = 0;
    // Monotonic time in nanoseconds from an arbitrary origin.
    virtual int64_t steadyNanoseconds() const = 0;
};

// The process's real time sources.
const ISystemTime& systemTime();

} // namespace vyx
