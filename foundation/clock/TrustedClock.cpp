/*
 * Computes each answer from two anchors, written only in the constructor, and a fresh steady
 * reading in now(), on which the other queries build.
 */
#include "foundation/clock/TrustedClock.h"

namespace vyx {

IClock* gTrustedClock = nullptr;

struct TrustedClock::Impl {
    const ISystemTime* source;
    int64_t anchorTicks;
    int64_t anchorSteady;
};

TrustedClock::TrustedClock() : TrustedClock(systemTime()) {}

TrustedClock::TrustedClock(const ISystemTime& source) : mImpl(std::make_unique<Impl>()) {
    mImpl->source = &source;
    const int64_t ticks = source.systemTicks();
    mImpl->anchorTicks = ticks - ticks % kTicksPerSecond;
    mImpl->anchorSteady = source.steadyNanoseconds();
}

TrustedClock::~TrustedClock() = default;

int64_t TrustedClock::now() const {
    // One tick is 100 ns and the remainder is dropped: 250 ns elapsed add 2 ticks.
    return mImpl->anchorTicks + (mImpl->source->steadyNanoseconds() - mImpl->anchorSteady) / 100;
}

int64_t TrustedClock::nowSeconds() const {
    return now() / kTicksPerSecond;
}

int64_t TrustedClock::secondsSince(int64_t seconds) const {
    // Compares whole seconds, so one tick across a second boundary already counts as 1.
    return nowSeconds() - seconds;
}

int64_t TrustedClock::since(int64_t ticks) const {
    return now() - ticks;
}

} // namespace vyx
