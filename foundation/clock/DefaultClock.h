#pragma once

#include "foundation/clock/IClock.h"

namespace vyx {

// The system wall clock, read at every call.
class DefaultClock final : public IClock {
public:
    int64_t nowSeconds() const override;
    int64_t secondsSince(int64_t seconds) const override;
    int64_t now() const override;
    int64_t since(int64_t ticks) const override;

    // The process-wide instance.
    static DefaultClock& instance();
};

} // namespace vyx
