/*
 * Takes telemetry events from calling threads, stamps them with a millisecond time and lets one
 * worker thread pass them to the dispatcher. Events and checkpoints travel in separate queues
 * under separate locks, and a third lock keeps a dispatcher send from overlapping close. The
 * worker runs while an atomic flag is set; start fills the dispatcher before launching it, and
 * stop clears the flag, waits and then closes. Context setters skip the queues and reach the
 * dispatcher directly from the caller's thread.
 */
#include "online/telemetry/TelemetryManager.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/thread/ThreadStartHooks.h"
#include "foundation/clock/DefaultClock.h"
#include "foundation/clock/TimeUtils.h"
#include "foundation/logging/Log.h"

namespace vyx::services {

namespace {

// Taken during static initialisation: checkpoint times count from here.
const std::chrono::steady_clock::time_point kProgramStart = std::chrono::steady_clock::now();

// The steady clock never runs backwards and ignores changes of the system time, so differences
// between two readings are real elapsed milliseconds.
int64_t counterMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One stamper serves all managers of the process, so their events share one millisecond base.
EventTimeStamper& processStamper() {
    static EventTimeStamper stamper;
    return stamper;
}

} // namespace

// Example: a first call with second 100 and counter 5000 sets the base to 5000 and gives 0. Second
// 101 at counter 5900 gives 900 - 1000 = -100, so the base moves to 4900 and the result is 0.
// Second 101 at counter 6950 then gives 1050, so the base moves to 5900 and the result is 50.
int64_t EventTimeStamper::millisecondsFor(int64_t seconds, int64_t counter) {
    if (!mStarted.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(mStartMutex);
        // Checked again under the lock, because another thread may have set the base between the
        // first check and here.
        if (!mStarted.load(std::memory_order_relaxed)) {
            mFirstSeconds = seconds;
            mBaseMs.store(counter);
            // The release store comes last: a thread that sees true through its acquire load also
            // sees mFirstSeconds, which is no atomic itself.
            mStarted.store(true, std::memory_order_release);
        }
    }
    // Senders on many threads move the base; each move is one compare-and-swap.
    int64_t base = mBaseMs.load();
    for (;;) {
        int64_t h = counter - base - (seconds - mFirstSeconds) * 1000;
        int64_t moved = base;
        if (h < 0) {
            moved = base + h;
            h = 0;
        } else if (h > 999) {
            // Moves the base by whole seconds only, which keeps the fraction: 2345 becomes 345 and
            // the base advances by 2000.
            moved = base + (h / 1000) * 1000;
            h %= 1000;
        } else {
            return h;
        }
        // On failure base receives the value another thread stored, and the loop works out the
        // milliseconds again from it.
        if (mBaseMs.compare_exchange_weak(base, moved)) {
            return h;
        }
    }
}

std::string EventTimeStamper::stamp(int64_t seconds, int64_t counter) {
    const int64_t h = millisecondsFor(seconds, counter);
    // Most stamps of a thread fall into the second of its previous one: that text is kept.
    thread_local int64_t prefixSeconds = 0;
    thread_local std::string prefix;
    // The test for an empty prefix covers a thread's first stamp, since second 0 would otherwise
    // match the initial prefixSeconds.
    if (prefix.empty() || prefixSeconds != seconds) {
        prefix = foundation::toIso8601Utc(seconds, false, "%Y-%m-%dT%H:%M:%S.");
        prefixSeconds = seconds;
    }
    std::string text;
    text.reserve(prefix.size() + 3);
    text = prefix;
    // Needs h between 0 and 999, as millisecondsFor delivers it; 7 is written as "007".
    text.push_back(static_cast<char>('0' + h / 100));
    text.push_back(static_cast<char>('0' + h / 10 % 10));
    text.push_back(static_cast<char>('0' + h % 10));
    return text;
}

std::string secondsSinceProgramStart() {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - kProgramStart).count();
    // "%f" writes six decimals, so one and a half seconds read "1.500000".
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%f", seconds);
    return buffer;
}

TelemetryManager::TelemetryManager() : TelemetryManager(createTelemetryDispatcher()) {}

TelemetryManager::TelemetryManager(std::unique_ptr<ITelemetryDispatcher> dispatcher)
    : mDispatcher(std::move(dispatcher)), mClock(&DefaultClock::instance()) {}

// Waits without a time limit, since the worker uses this object's members until it returns. The
// dispatcher's close is not called here; that is left to stop.
TelemetryManager::~TelemetryManager() {
    mRunning.store(false);
    if (mWorker.valid()) {
        mWorker.wait();
    }
}

void TelemetryManager::setClock(const IClock* clock) {
    mClock.store(clock != nullptr ? clock : &DefaultClock::instance());
}

std::string TelemetryManager::eventTime() const {
    const IClock* clock = mClock.load();
    return processStamper().stamp(clock->nowSeconds(), counterMs());
}

// Events sent before the first start are queued and go out once the worker runs. The future stays
// valid after a wait, so a start that follows a stop goes through stop again and closes the
// dispatcher once more before init.
void TelemetryManager::start(const std::string& registryText, TelemetryTransport transport) {
    if (mRunning.load() || mWorker.valid()) {
        stop();
        if (mWorker.valid()) {
            // The wait in stop is limited, so the old worker may still be alive. It has to end
            // before mRunning becomes true again, or it would carry on beside the new one.
            mWorker.wait();
        }
    }
    mDispatcher->init(std::move(transport));
    mDispatcher->loadEventRegistry(registryText);
    mRunning.store(true);
    // std::launch::async guarantees a thread of its own; a deferred task would not run until
    // somebody waited for it.
    mWorker = std::async(std::launch::async, [this] { workerLoop(); });
}

void TelemetryManager::stop() {
    mRunning.store(false);
    if (mWorker.valid()) {
        // A worker still in a long send after this is waited for by close below.
        (void)mWorker.wait_for(std::chrono::milliseconds(kStopWaitMs));
    }
    Vey::Thread::LockGuard lock(mDispatchMutex);
    mDispatcher->close();
}

// Each pass handles events before checkpoints, so a slow dispatcher send also delays the
// checkpoint listeners. The sleep follows the work, which makes 3 ms the shortest gap between
// passes.
void TelemetryManager::workerLoop() {
    Vey::Thread::RunThreadStartHooks();
    while (mRunning.load()) {
        drainEvents();
        drainCheckpoints();
        std::this_thread::sleep_for(std::chrono::microseconds(kWorkerPeriodUs));
    }
}

void TelemetryManager::drainEvents() {
    // The whole queue is taken at once so that senders meet the lock as rarely as possible;
    // events queued meanwhile are taken by the next round of the same pass.
    std::deque<foundation::TelemetryEvent> batch;
    while (mRunning.load()) {
        {
            Vey::Thread::LockGuard lock(mEventMutex);
            if (mEvents.empty()) {
                return;
            }
            batch.swap(mEvents);
            // Taking the queue ends the burst of drops, so the next overflow logs a warning again.
            mDropping = false;
        }
        while (!batch.empty()) {
            if (!mRunning.load()) {
                // Stopping ends the drain: what is left stays queued, in order, and unsent.
                Vey::Thread::LockGuard lock(mEventMutex);
                mEvents.insert(mEvents.begin(), std::make_move_iterator(batch.begin()),
                               std::make_move_iterator(batch.end()));
                return;
            }
            foundation::TelemetryEvent event = std::move(batch.front());
            batch.pop_front();
            // Locked per event, so stop can close the dispatcher between two sends without waiting
            // for the whole batch.
            Vey::Thread::LockGuard lock(mDispatchMutex);
            mDispatcher->send(std::move(event));
        }
    }
}

void TelemetryManager::drainCheckpoints() {
    while (mRunning.load()) {
        foundation::TelemetryEvent checkpoint;
        {
            // Held only while one checkpoint is taken out. Listeners run without it, so they may
            // send checkpoints themselves, and other senders don't wait for them.
            Vey::Thread::LockGuard lock(mCheckpointMutex);
            if (mCheckpoints.empty()) {
                return;
            }
            checkpoint = std::move(mCheckpoints.front());
            mCheckpoints.pop_front();
        }
        const std::string name = checkpoint.attributes.getString("checkpoint", "");
        if (name.empty()) {
            continue;
        }
        for (const auto& entry : checkpointListeners()) {
            if (entry.listener) {
                entry.listener(name.c_str(), checkpoint);
            }
        }
    }
}

// The time is taken here, on the caller's thread, so time spent in the queue does not shift it; a
// "ts_event" already in the event is overwritten. With 20000 events waiting, the next one pushes
// out the oldest and counts it as dropped.
void TelemetryManager::send(const foundation::TelemetryEvent& event) {
    foundation::TelemetryEvent copy = event;
    copy.attributes.set("ts_event", eventTime());
    bool burstStarts = false;
    {
        Vey::Thread::LockGuard lock(mEventMutex);
        if (mEvents.size() >= kMaxQueuedEvents) {
            mEvents.pop_front();
            ++mDroppedEvents;
            burstStarts = !mDropping;
            mDropping = true;
        }
        mEvents.push_back(std::move(copy));
    }
    // Logged after the lock is released, so writing the line holds up neither the worker nor other
    // senders.
    if (burstStarts) {
        VYX_LOG_WARN("[Telemetry] {} events wait to be sent; dropping the oldest", kMaxQueuedEvents);
    }
}

uint64_t TelemetryManager::droppedEvents() const {
    Vey::Thread::LockGuard lock(mEventMutex);
    return mDroppedEvents;
}

void TelemetryManager::sendCheckpoint(const foundation::TelemetryEvent& event) {
    std::string timestamp = secondsSinceProgramStart();
    foundation::TelemetryEvent copy = event;
    copy.attributes.set("timestamp", timestamp);
    Vey::Thread::LockGuard lock(mCheckpointMutex);
    mCheckpoints.push_back(std::move(copy));
}

// Like the setters below, this takes effect at once, so events still in the queue reach the
// dispatcher after the new value.
void TelemetryManager::setCorrelationId(const std::string& id) {
    mDispatcher->setCorrelationId(id);
}
void TelemetryManager::setSessionId(const std::string& id) {
    mDispatcher->setSessionId(id);
}
void TelemetryManager::setUserId(const std::string& id) {
    mDispatcher->setUserId(id);
}
void TelemetryManager::setSubscriptionLevel(const std::string& level, const std::string& status) {
    mDispatcher->setSubscriptionLevel(level, status);
}
void TelemetryManager::setContextAttribute16(const std::string& value) {
    mDispatcher->setContextAttribute16(value);
}
void TelemetryManager::setMachineHash(const std::string& hash) {
    mDispatcher->setMachineHash(hash);
}
void TelemetryManager::setOsVersion(const std::string& version) {
    mDispatcher->setOsVersion(version);
}
void TelemetryManager::setLocale(const std::string& culture) {
    mDispatcher->setLocale(culture);
}
void TelemetryManager::setCountry(const std::string& country) {
    mDispatcher->setCountry(country);
}

} // namespace vyx::services
