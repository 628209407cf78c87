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
    mThresholds[0] = minor;
    mThresholds[1] = major;
    mThresholds[2] = critical;
}

void ErrorAccumulator::reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const int32_t severity : {2, 1, 0}) {
        SeverityState& state = mStates[severity];
        state.triggered = false;
        state.times.clear();
    }
}

void ErrorAccumulator::reportEvent(int32_t severity) {
    bool fire = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto threshold = mThresholds.find(severity);
        if (threshold == mThresholds.end() || threshold->second.count == 0) {
            return;
        }
        SeverityState& state = mStates[severity];
        if (state.triggered) {
            return;
        }
        const int64_t now = mClock.nowSeconds();
        state.times.push_back(now);
        if (threshold->second.windowSeconds > 0) {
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
    if (fire) {
        VYX_LOG_WARN("Error threshold reached.  severity[{}]", severity);
        notifyListeners(severity);
    }
}

} // namespace vyx
