/*
 * Counts reported errors by severity and tells listeners once when a threshold is reached.
 * reportEvent keeps recent times for each severity, drops those outside the window and latches the
 * severity when enough remain. A latched severity ignores further events until reset, which clears
 * the times and latches but keeps the thresholds.
 */
#include "foundation/errors/ErrorAccumulator.h"

#include <algorithm>

#include "foundation/logging/Log.h"

namespace vyx {

IErrorAccumulator* gErrorAccumulator = nullptr;

ErrorAccumulator::ErrorAccumulator(const ErrorThresholds& t, const IClock& clock)
    : ErrorAccumulator({t.minorCount, t.minorWindowSeconds}, {t.majorCount, t.majorWindowSeconds},
                       {t.criticalCount, t.criticalWindowSeconds}, clock) {}

ErrorAccumulator::ErrorAccumulator(ErrorThreshold minor, ErrorThreshold major, ErrorThreshold critical,
                                   const IClock& clock)
    : mClock(clock) {
    Vey::Thread::LockGuard lock(mMutex);
    mThresholds[ErrorSeverity::Minor] = minor;
    mThresholds[ErrorSeverity::Major] = major;
    mThresholds[ErrorSeverity::Critical] = critical;
}

void ErrorAccumulator::reset() {
    Vey::Thread::LockGuard lock(mMutex);
    for (const ErrorSeverity severity : {ErrorSeverity::Critical, ErrorSeverity::Major, ErrorSeverity::Minor}) {
        SeverityState& state = mStates[severity];
        state.triggered = false;
        state.times.clear();
    }
}

void ErrorAccumulator::reportEvent(ErrorSeverity severity) {
    bool fire = false;
    {
        Vey::Thread::LockGuard lock(mMutex);
        const auto threshold = mThresholds.find(severity);
        // A count of 0 turns the severity off; without this test the first event would fire, as
        // any size is >= 0.
        if (threshold == mThresholds.end() || threshold->second.count == 0) {
            return;
        }
        SeverityState& state = mStates[severity];
        if (state.triggered) {
            return;
        }
        const int64_t now = mClock.nowSeconds();
        state.times.push_back(now);
        // With a window of 0 or less nothing expires, so events add up until reset.
        if (threshold->second.windowSeconds > 0) {
            // With a window of 60 and a count of 3, events at 0, 50 and 100 do not fire: at 100
            // the oldest time allowed is 40, so 0 is dropped. One more at 105 leaves 50, 100 and
            // 105 and fires.
            const int64_t oldest = now - threshold->second.windowSeconds;
            const auto keep = std::find_if(state.times.begin(), state.times.end(),
                                           [oldest](int64_t t) { return t >= oldest; });
            state.times.erase(state.times.begin(), keep);
        }
        if (state.times.size() >= threshold->second.count) {
            state.triggered = true;
            fire = true;
        }
    }
    // Done after the lock is released, so a listener can call reset or reportEvent without meeting
    // a mutex this call still holds.
    if (fire) {
        VYX_LOG_WARN("Error threshold reached.  severity[{}]", static_cast<int32_t>(severity));
        notifyListeners(severity);
    }
}

} // namespace vyx
