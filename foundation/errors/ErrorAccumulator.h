#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/clock/IClock.h"
#include "foundation/util/ListenerList.h"

namespace vyx {

// Per-severity alarm threshold: `count` events within `windowSeconds` (0 or less: no window).
// A count of 0 disables the severity.
struct ErrorThreshold {
    uint32_t count = 0;
    int64_t windowSeconds = 0;
};

// The thresholds of the three severities, in the order the application reads them into.
struct ErrorThresholds {
    uint32_t minorCount = 5;
    int64_t minorWindowSeconds = 30;
    uint32_t majorCount = 2;
    int64_t majorWindowSeconds = 30;
    uint32_t criticalCount = 1;
    int64_t criticalWindowSeconds = 0;
};

// Counts error events of severities 0 (minor), 1 (major) and 2 (critical) and notifies its
// listeners, once per severity until reset, when a threshold is reached.
class IErrorAccumulator {
public:
    using ListenerFn = void(int32_t severity);

    virtual ~IErrorAccumulator() = default;
    virtual void reset() = 0;
    virtual void reportEvent(int32_t severity) = 0;

    int32_t addListener(foundation::ListenerList<ListenerFn>::Listener listener) {
        return mListeners.addListener(std::move(listener));
    }
    bool removeListener(int32_t id) { return mListeners.removeListener(id); }

protected:
    void notifyListeners(int32_t severity) const { mListeners.notifyListeners(severity); }

private:
    foundation::ListenerList<ListenerFn> mListeners;
};

class ErrorAccumulator final : public IErrorAccumulator {
public:
    // `clock` stamps the events and must outlive the accumulator.
    ErrorAccumulator(const ErrorThresholds& thresholds, const IClock& clock);
    ErrorAccumulator(ErrorThreshold minor, ErrorThreshold major, ErrorThreshold critical,
                     const IClock& clock);

    void reset() override;
    void reportEvent(int32_t severity) override;

private:
    struct SeverityState {
        bool triggered = false;
        std::vector<int64_t> times; // seconds, ascending
    };

    const IClock& mClock;
    std::mutex mMutex;
    std::unordered_map<int32_t, ErrorThreshold> mThresholds;
    std::unordered_map<int32_t, SeverityState> mStates;
};

// The process's accumulator; null outside the application's init/term.
extern IErrorAccumulator* gErrorAccumulator;

} // namespace vyx
