#pragma once

#include <cstdint>

namespace vyx {

// Wall-clock time: ticks are 100-ns units since 1970-01-01 00:00:00 UTC, seconds are whole seconds
// since the same instant.
class IClock {
public:
    virtual ~IClock() = default;
    virtual int64_t nowSeconds() const = 0;
    virtual int64_t secondsSince(int64_t seconds) const = 0;
    virtual int64_t now() const = 0;
    virtual int64_t since(int64_t ticks) const = 0;
};

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerMillisecond = 10'000;

} // namespace vyx
