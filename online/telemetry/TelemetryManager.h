#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "base/thread/ThreadAnnotations.h"
#include "foundation/clock/IClock.h"
#include "foundation/telemetry/ITelemetry.h"
#include "online/telemetry/TelemetryTypes.h"

namespace vyx::services {

// Keeps the millisecond part of event times in step with a clock that only has whole seconds:
// milliseconds come from a monotonic counter whose base follows the clock's seconds.
class EventTimeStamper {
public:
    // The millisecond part (0 to 999) for clock seconds `seconds` and counter `counterMs`.
    int64_t millisecondsFor(int64_t seconds, int64_t counterMs);
    // "%Y-%m-%dT%H:%M:%S." of `seconds` in UTC followed by three millisecond digits.
    std::string stamp(int64_t seconds, int64_t counterMs);

private:
    std::mutex mStartMutex; // first use only
    std::atomic<bool> mStarted{false};
    int64_t mFirstSeconds = 0; // written once, before mStarted
    std::atomic<int64_t> mBaseMs{0};
};

// Seconds since program start as "%f"; the checkpoint time.
std::string secondsSinceProgramStart();

// The process telemetry facade: stamps events, queues them and returns; a worker of its own
// hands them to the dispatcher every 3 ms. Checkpoints go to the checkpoint listeners only.
class TelemetryManager final : public foundation::ITelemetry {
public:
    TelemetryManager();
    explicit TelemetryManager(std::unique_ptr<ITelemetryDispatcher> dispatcher);
    // Waits for a worker that is still returning; events still queued are discarded.
    ~TelemetryManager() override;

    // Stamps "ts_event"; null selects the system clock. Not owned.
    void setClock(const IClock* clock);
    // Starting a running manager stops it first.
    void start(const std::string& registryText, TelemetryTransport transport);
    // Waits at most 3 s for the worker, then closes the dispatcher. Queued events stay unsent.
    void stop();
    bool running() const { return mRunning.load(); }

    void setCorrelationId(const std::string& id) override;
    void setSessionId(const std::string& id) override;
    void setUserId(const std::string& id) override;
    void setSubscriptionLevel(const std::string& level, const std::string& status) override;
    void setContextAttribute16(const std::string& value) override;
    void setMachineHash(const std::string& hash) override;
    void setOsVersion(const std::string& version) override;
    void setLocale(const std::string& culture) override;
    void setCountry(const std::string& country) override;
    void send(const foundation::TelemetryEvent& event) override;
    void sendCheckpoint(const foundation::TelemetryEvent& event) override;

    // The "ts_event" text for now.
    std::string eventTime() const;

    static constexpr int64_t kWorkerPeriodUs = 3000;
    static constexpr int64_t kStopWaitMs = 3000;
    // Events waiting for the worker: the oldest go first once this many wait, so a stalled
    // worker (a service that hangs every post) cannot make the queue eat the memory.
    static constexpr size_t kMaxQueuedEvents = 20000;

    // Events dropped for room since construction.
    uint64_t droppedEvents() const VEY_EXCLUDES(mEventMutex);

private:
    void workerLoop();
    void drainEvents();
    void drainCheckpoints();

    std::unique_ptr<ITelemetryDispatcher> mDispatcher;
    Vey::Thread::StdMutex mDispatchMutex; // send and close never overlap
    mutable Vey::Thread::StdMutex mEventMutex;
    std::deque<foundation::TelemetryEvent> mEvents VEY_GUARDED_BY(mEventMutex);
    uint64_t mDroppedEvents VEY_GUARDED_BY(mEventMutex) = 0;
    bool mDropping VEY_GUARDED_BY(mEventMutex) = false; // one WARN line per burst of drops
    Vey::Thread::StdMutex mCheckpointMutex;
    std::deque<foundation::TelemetryEvent> mCheckpoints VEY_GUARDED_BY(mCheckpointMutex);
    std::atomic<bool> mRunning{false};
    std::atomic<const IClock*> mClock;
    std::future<void> mWorker;
};

} // namespace vyx::services
