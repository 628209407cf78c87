#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/clock/IClock.h"
#include "online/telemetry/TelemetryManager.h"

using namespace vyx;
using namespace vyx::services;
using foundation::TelemetryEvent;

namespace {

// A clock that stands still, so the date and second in a stamp are known in advance. The tick
// methods derive from the same mSeconds, which keeps both units in agreement.
class FixedClock : public IClock {
public:
    explicit FixedClock(int64_t seconds) : mSeconds(seconds) {}
    int64_t nowSeconds() const override { return mSeconds; }
    int64_t secondsSince(int64_t s) const override { return mSeconds - s; }
    int64_t now() const override { return mSeconds * kTicksPerSecond; }
    int64_t since(int64_t ticks) const override { return now() - ticks; }

private:
    int64_t mSeconds;
};

// Records what the manager hands over.
class RecordingDispatcher : public ITelemetryDispatcher {
public:
    // Written through the dispatcher and read by the test body, possibly on different threads, so
    // every access takes the mutex. It lives apart from the dispatcher because the test gives up
    // ownership of that object.
    struct Shared {
        std::mutex mutex;
        std::vector<TelemetryEvent> events;
        std::string registry;
        bool initialised = false;
        bool closed = false;
        std::string correlationId;
    };
    explicit RecordingDispatcher(std::shared_ptr<Shared> shared) : mShared(std::move(shared)) {}

    void init(TelemetryTransport transport) override {
        std::lock_guard<std::mutex> lock(mShared->mutex);
        // An empty std::function converts to false, so this records that a callable transport
        // arrived, not merely that init ran.
        mShared->initialised = static_cast<bool>(transport);
    }
    void loadEventRegistry(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mShared->mutex);
        mShared->registry = text;
    }
    void send(TelemetryEvent event) override {
        std::lock_guard<std::mutex> lock(mShared->mutex);
        mShared->events.push_back(std::move(event));
    }
    void close() override {
        std::lock_guard<std::mutex> lock(mShared->mutex);
        mShared->closed = true;
    }
    void setCorrelationId(const std::string& id) override {
        std::lock_guard<std::mutex> lock(mShared->mutex);
        mShared->correlationId = id;
    }
    // The values passed to these setters are dropped because no test here looks at them.
    void setSessionId(const std::string&) override {}
    void setUserId(const std::string&) override {}
    void setSubscriptionLevel(const std::string&, const std::string&) override {}
    void setContextAttribute16(const std::string&) override {}
    void setMachineHash(const std::string&) override {}
    void setOsVersion(const std::string&) override {}
    void setLocale(const std::string&) override {}
    void setCountry(const std::string&) override {}

private:
    std::shared_ptr<Shared> mShared;
};

// Polls about once a millisecond and gives up after ms. The condition is tested before the
// deadline, so one that already holds succeeds even with a zero timeout. steady_clock keeps the
// limit unaffected by changes to the system time. The predicate must take and release its own lock
// on each call, otherwise the recording thread could never add the awaited event.
bool waitUntil(const std::function<bool()>& done, int ms = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// "<prefix>" followed by exactly `digits` decimal digits.
bool digitsAfter(const std::string& text, const std::string& prefix, size_t digits) {
    // The length test comes first and makes the digit count exact: a 20-character prefix with
    // digits 3 accepts only 23 characters, so a longer fraction fails as well as a shorter one.
    if (text.size() != prefix.size() + digits || text.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    for (size_t i = prefix.size(); i < text.size(); ++i) {
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // can hold.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// Seconds with exactly six decimals.
bool isSixDecimals(const std::string& text) {
    const size_t point = text.find('.');
    // Everything up to and including the point becomes the prefix, so "12.345678" is checked as
    // "12." plus six digits. At least one character must precede the point, so ".345678" fails.
    return point != std::string::npos && point > 0 && digitsAfter(text, text.substr(0, point + 1), 6);
}

// Ignores its arguments and reports success. It has to be a non-empty function because the
// recording dispatcher notes whether the transport is callable.
const TelemetryTransport kTransport = [](const std::string&, std::unordered_map<std::string, std::string>,
                                         std::string) { return true; };

TEST(EventTimeStamper, MillisecondsStayInStepWithTheClockSeconds) {
    struct Step {
        int64_t seconds;
        int64_t counterMs;
        int64_t expected;
    };
    // First use fixes the base; a clock jump ahead restarts the millisecond part at 0 until the
    // counter catches up; a counter running more than a second ahead moves whole seconds into
    // the base.
    const Step steps[] = {
        {1000, 50000, 0},   {1000, 50250, 250}, {1000, 50999, 999}, {1001, 51000, 0},
        {1001, 51001, 1},   {1005, 51100, 0},   {1005, 51150, 50},  {1006, 51150, 0},
        {1006, 54700, 550}, {1006, 54701, 551}, {1007, 54800, 0},   {1007, 54850, 50},
    };
    EventTimeStamper stamper;
    for (const Step& step : steps) {
        EXPECT_EQ(stamper.millisecondsFor(step.seconds, step.counterMs), step.expected)
            << step.seconds << " " << step.counterMs;
    }
}

TEST(EventTimeStamper, StampIsUtcSecondsAPointAndThreeDigits) {
    EventTimeStamper stamper;
    // The first call fixes the base at counter 10, so counter 17 gives .007. One second later the
    // base is 1010, and 2009 gives .999.
    EXPECT_EQ(stamper.stamp(1700000000, 10), "2023-11-14T22:13:20.000");
    EXPECT_EQ(stamper.stamp(1700000000, 17), "2023-11-14T22:13:20.007");
    EXPECT_EQ(stamper.stamp(1700000001, 1010 + 999), "2023-11-14T22:13:21.999");
    // Sixty seconds on, the base would be 61010, leaving 62052 a distance of 1042; the whole
    // second is absorbed and .042 remains.
    EXPECT_EQ(stamper.stamp(1700000061, 62010 + 42), "2023-11-14T22:14:21.042");
}

TEST(TelemetryManager, EventsSentBeforeStartReachTheDispatcherStamped) {
    auto shared = std::make_shared<RecordingDispatcher::Shared>();
    // Declared before the manager, which receives only a pointer to it, so the clock outlives its
    // user.
    FixedClock clock(1700000000);
    {
        TelemetryManager manager(std::make_unique<RecordingDispatcher>(shared));
        manager.setClock(&clock);
        // Sent before start(), so the manager has to hold it until a worker and registry exist. It
        // carries its own ts_event to show that the delivered stamp replaces a caller's value.
        TelemetryEvent early("erro.diag.chck");
        early.attributes.set("ts_event", "caller value");
        early.attributes.set("code", "7");
        early.payload = "{\"a\":1}";
        manager.send(early);
        EXPECT_EQ(early.attributes.getString("ts_event"), "caller value"); // the caller's copy stays
        manager.start("{\"skell\":[]}", kTransport);
        manager.send(TelemetryEvent("load.new.cfg"));
        // ASSERT rather than EXPECT, because the checks below index events[0] and would read past
        // the end if nothing had arrived.
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(shared->mutex);
            return shared->events.size() == 2;
        }));
        manager.setCorrelationId("corr-1");
        manager.stop();
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    EXPECT_TRUE(shared->initialised);
    EXPECT_TRUE(shared->closed);
    EXPECT_EQ(shared->registry, "{\"skell\":[]}");
    EXPECT_EQ(shared->correlationId, "corr-1");
    EXPECT_EQ(shared->events[0].name, "erro.diag.chck");
    EXPECT_EQ(shared->events[0].payload, "{\"a\":1}");
    EXPECT_EQ(shared->events[0].attributes.getString("code"), "7");
    for (const auto& event : shared->events) {
        // FixedClock settles the text up to the second; the millisecond digits are not predictable
        // here, so only their number is checked.
        EXPECT_TRUE(digitsAfter(event.attributes.getString("ts_event"), "2023-11-14T22:13:20.", 3))
            << event.attributes.getString("ts_event");
    }
}

TEST(TelemetryManager, EventsAfterStopStayUnsent) {
    auto shared = std::make_shared<RecordingDispatcher::Shared>();
    TelemetryManager manager(std::make_unique<RecordingDispatcher>(shared));
    manager.start("", kTransport);
    manager.stop();
    manager.send(TelemetryEvent("late.event.name"));
    // There is no condition to wait for when nothing should happen, so a short pause gives a
    // wrongly delivered event time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(shared->mutex);
    EXPECT_TRUE(shared->events.empty());
}

TEST(TelemetryManager, CheckpointsGoToListenersOnly) {
    auto shared = std::make_shared<RecordingDispatcher::Shared>();
    TelemetryManager manager(std::make_unique<RecordingDispatcher>(shared));
    std::mutex mutex;
    std::vector<std::pair<std::string, TelemetryEvent>> seen;
    // The callback may run on another thread, so it shares a mutex with the polling below. This
    // mutex guards seen and is separate from the one in the dispatcher's record.
    const uint64_t handle = manager.addCheckpointListener([&](const char* name, const TelemetryEvent& event) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(name, event);
    });
    EXPECT_GT(handle, 0u);
    manager.start("", kTransport);
    TelemetryEvent show("__trace");
    show.attributes.set("checkpoint", "auth_show");
    show.attributes.set("context", "ctx");
    manager.sendCheckpoint(show);
    manager.sendCheckpoint(TelemetryEvent("__trace")); // no checkpoint name: dropped
    TelemetryEvent empty("__trace");
    empty.attributes.set("checkpoint", "");
    manager.sendCheckpoint(empty);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !seen.empty();
    }));
    // The wait above ends at the first checkpoint. This pause lets the nameless and empty-named
    // ones appear if they were not dropped, which the size check of 1 would then catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(manager.removeCheckpointListener(handle));
    // A handle is good for one removal; the second attempt must report that nothing was found.
    EXPECT_FALSE(manager.removeCheckpointListener(handle));
    manager.stop();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "auth_show");
    EXPECT_EQ(seen[0].second.attributes.getString("context"), "ctx");
    EXPECT_TRUE(isSixDecimals(seen[0].second.attributes.getString("timestamp")));
    std::lock_guard<std::mutex> dispatched(shared->mutex);
    EXPECT_TRUE(shared->events.empty());
}

TEST(TelemetryManager, CheckpointTimeCountsFromProgramStart) {
    const double first = std::stod(secondsSinceProgramStart());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const double second = std::stod(secondsSinceProgramStart());
    // The lower bound sits 10 ms under the sleep to allow for rounding and timer differences,
    // while the wide upper bound tolerates a busy machine. Together they also confirm that the
    // text is in seconds, not milliseconds.
    EXPECT_GE(second - first, 0.24);
    EXPECT_LT(second - first, 2.0);
}

TEST(TelemetryManager, ManyThreadsSendWithoutLoss) {
    auto shared = std::make_shared<RecordingDispatcher::Shared>();
    TelemetryManager manager(std::make_unique<RecordingDispatcher>(shared));
    manager.start("", kTransport);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                manager.send(TelemetryEvent("bulk.event.name"));
            }
        });
    }
    // All senders are joined before counting, so the wait below covers only delivery. Eight
    // threads with 500 events each make the 4000 expected.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(shared->mutex);
        return shared->events.size() == 4000;
    }));
    manager.stop();
}

TEST(TelemetryManager, RestartingReplacesTheWorker) {
    auto shared = std::make_shared<RecordingDispatcher::Shared>();
    TelemetryManager manager(std::make_unique<RecordingDispatcher>(shared));
    manager.start("one", kTransport);
    // A second start() without a stop() between must leave one working manager: the later event
    // arrives once and the registry text is the later one.
    manager.start("two", kTransport);
    EXPECT_TRUE(manager.running());
    manager.send(TelemetryEvent("after.restart.event"));
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(shared->mutex);
        return shared->events.size() == 1;
    }));
    manager.stop();
    EXPECT_FALSE(manager.running());
    std::lock_guard<std::mutex> lock(shared->mutex);
    EXPECT_EQ(shared->registry, "two");
}

} // namespace

namespace {

// A dispatcher whose send takes a while; records the order of send and close.
class SlowDispatcher : public RecordingDispatcher {
public:
    // Only send and close are replaced, and neither calls the base version, so the shared record
    // gets no events or closed flag from this class. The order list has no lock; the test reads it
    // only after stop() has returned.
    SlowDispatcher(std::shared_ptr<Shared> shared, std::shared_ptr<std::vector<std::string>> order)
        : RecordingDispatcher(std::move(shared)), mOrder(std::move(order)) {}
    void send(TelemetryEvent event) override {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        mOrder->push_back("send " + event.name);
    }
    void close() override { mOrder->push_back("close"); }

    // Static so the test can watch it after giving the dispatcher away, and atomic because it is
    // set and read on different threads. Nothing sets it back to false.
    static inline std::atomic<bool> started{false};

private:
    std::shared_ptr<std::vector<std::string>> mOrder;
};

TEST(TelemetryManager, StopLetsTheEventInHandFinishBeforeClosing) {
    auto shared = std::make_shared<RecordingDispatcher::Shared>();
    auto order = std::make_shared<std::vector<std::string>>();
    TelemetryManager manager(std::make_unique<SlowDispatcher>(shared, order));
    manager.start("", kTransport);
    manager.send(TelemetryEvent("slow.event.one"));
    manager.send(TelemetryEvent("slow.event.two"));
    // Waiting for started ensures the first event is already inside send() when stop() is called.
    // The 300 ms sleep there leaves ample time for that call, since the poll interval is about 1
    // ms.
    ASSERT_TRUE(waitUntil([] { return SlowDispatcher::started.load(); }));
    manager.stop();
    // The first event finishes, the second stays queued, then the dispatcher closes.
    EXPECT_EQ(*order, (std::vector<std::string>{"send slow.event.one", "close"}));
}

} // namespace
