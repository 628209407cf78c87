#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/thread/ThreadAnnotations.h"
#include "foundation/clock/IClock.h"
#include "foundation/util/ListenerList.h"

namespace vyx {

// The accumulator's own severities (not the logger's).
enum class ErrorSeverity : int32_t { Minor = 0, Major = 1, Critical = 2 };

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

// Counts error events of the three severities and notifies its listeners, once per severity until
// reset, when a threshold is reached.
class IErrorAccumulator {
public:
    using ListenerFn = void(ErrorSeverity severity);

    virtual ~IErrorAccumulator() = default;
    virtual void reset() = 0;
    virtual void reportEvent(ErrorSeverity severity) = 0;

    int32_t addListener(foundation::ListenerList<ListenerFn>::Listener listener) {
        return mListeners.addListener(std::move(listener));
    }
    bool removeListener(int32_t id) { return mListeners.removeListener(id); }

protected:
    void notifyListeners(ErrorSeverity severity) const { mListeners.notifyListeners(severity); }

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
    void reportEvent(ErrorSeverity severity) override;

private:
    struct SeverityState {
        bool triggered = false;
        std::vector<int64_t> times; // seconds, ascending
    };

    const IClock& mClock;
    Vey::Thread::StdMutex mMutex;
    std::unordered_map<ErrorSeverity, ErrorThreshold> mThresholds VEY_GUARDED_BY(mMutex);
    std::unordered_map<ErrorSeverity, SeverityState> mStates VEY_GUARDED_BY(mMutex);
};

// The process's accumulator; null outside the application's init/term.
extern IErrorAccumulator* gErrorAccumulator;

} // namespace vyx
