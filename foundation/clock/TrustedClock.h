#pragma once

#include <memory>

#include "foundation/clock/IClock.h"
#include "foundation/clock/ISystemTime.h"

namespace vyx {

// Takes the system time once, truncated to a whole second, and advances it with the monotonic
// clock, so later changes of the system clock do not reach it.
class TrustedClock final : public IClock {
public:
    TrustedClock();
    // `source` must outlive the clock.
    explicit TrustedClock(const ISystemTime& source);
    ~TrustedClock() override;
    TrustedClock(const TrustedClock&) = delete;
    TrustedClock& operator=(const TrustedClock&) = delete;

    int64_t nowSeconds() const override;
    int64_t secondsSince(int64_t seconds) const override;
    int64_t now() const override;
    int64_t since(int64_t ticks) const override;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// The process-wide trusted clock; null outside the application's init/term.
extern IClock* gTrustedClock;

} // namespace vyx
