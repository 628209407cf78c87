/*
 * Drives the power notification registry in two ways: sleep signals sent over a private bus by a
 * peer that owns the login manager's name, and direct calls of the notification handler. SetUp
 * points the system bus address at the private daemon before a test registers a listener.
 * Listeners store what they get in an Events object, whose condition variable lets the test thread
 * wait for deliveries from the notifier thread. The daemon is shared by the whole suite, while
 * logger and peer are new for each test.
 */
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "FakeBusPeer.h"
#include "PrivateBus.h"
#include "shell/platform/PowerEvents.h"
#include "support/RecordingLogger.h"

using namespace vyx::services::platform;

namespace {

struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PowerStateChangeEvent> seen;

    void add(PowerStateChangeEvent e) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(e);
        changed.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before waiting too, so an event that arrived earlier is not
        // missed; false means that fewer than n came within five seconds.
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= n; });
    }
};

class PowerEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.ok());
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    }
    void TearDown() override {
        logind.stop();
        vyx::gLogger = nullptr;
    }

    // Sends PrepareForSleep from the given peer: true announces the sleep, false the wake-up. The
    // flush pushes the signal out now rather than when the serving thread next runs.
    void emit(vyxtest::FakeBusPeer& from, bool sleeping) {
        const int r = from.withBus([sleeping](sd_bus* bus) {
            const int emitted =
                sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                   "PrepareForSleep", "b", sleeping ? 1 : 0);
            sd_bus_flush(bus);
            return emitted;
        });
        ASSERT_GE(r, 0);
    }

    static void SetUpTestSuite() { gBus = std::make_unique<vyxtest::PrivateBus>(); }
    static void TearDownTestSuite() { gBus.reset(); }
    static std::unique_ptr<vyxtest::PrivateBus> gBus;
    vyxtest::PrivateBus& bus = *gBus;
    vyx::test::RecordingLogger logger;
    vyxtest::FakeBusPeer logind;
};

std::unique_ptr<vyxtest::PrivateBus> PowerEventsTest::gBus;

} // namespace

// One process-wide registry: ids keep counting across the tests of this program, so the
// first-id check runs first and alone.
TEST_F(PowerEventsTest, A_IdsStartAtOneAndAreNeverReused) {
    const uint64_t first = registerPowerNotifications([](PowerStateChangeEvent) {});
    const uint64_t second = registerPowerNotifications([](PowerStateChangeEvent) {});
    EXPECT_EQ(1u, first);
    EXPECT_EQ(2u, second);
    unregisterPowerNotifications(first);
    unregisterPowerNotifications(first);
    unregisterPowerNotifications(12345);
    // An empty callback still uses up an id, and 3 rather than 1 shows that the id released above
    // is not handed out again.
    EXPECT_EQ(3u, registerPowerNotifications(nullptr));
    unregisterPowerNotifications(second);
    unregisterPowerNotifications(3);
}

TEST_F(PowerEventsTest, SleepAndWakeFromLogindReachTheListener) {
    ASSERT_TRUE(logind.start(bus.address(), "org.freedesktop.login1", nullptr));
    Events events;
    const uint64_t id = registerPowerNotifications([&](PowerStateChangeEvent e) { events.add(e); });
    emit(logind, true);
    ASSERT_TRUE(events.waitFor(1));
    emit(logind, false);
    ASSERT_TRUE(events.waitFor(2));
    unregisterPowerNotifications(id);
    EXPECT_EQ((std::vector<PowerStateChangeEvent>{Suspend, Resume}), events.seen);
    EXPECT_EQ(1u, logger.count("System suspend detected"));
    EXPECT_EQ(1u, logger.count("System resume detected"));
}

TEST_F(PowerEventsTest, SignalsFromAnotherSenderAreIgnored) {
    ASSERT_TRUE(logind.start(bus.address(), "org.freedesktop.login1", nullptr));
    vyxtest::FakeBusPeer impostor;
    ASSERT_TRUE(impostor.start(bus.address(), "", nullptr));
    Events events;
    const uint64_t id = registerPowerNotifications([&](PowerStateChangeEvent e) { events.add(e); });
    emit(impostor, true);
    emit(logind, false); // the bus keeps order per sender, not across senders: wait for this one
    ASSERT_TRUE(events.waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unregisterPowerNotifications(id);
    EXPECT_EQ((std::vector<PowerStateChangeEvent>{Resume}), events.seen);
}

TEST_F(PowerEventsTest, NotificationTypesAndUnknownIds) {
    Events events;
    const uint64_t id = registerPowerNotifications([&](PowerStateChangeEvent e) { events.add(e); });
    // The handler's context is the id itself packed into a pointer, not an address to follow.
    void* context = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
    EXPECT_EQ(0u, handleSuspendResumeNotification(context, kPowerSuspending, nullptr));
    EXPECT_EQ(0u, handleSuspendResumeNotification(context, kPowerResumeUserPresent, nullptr));
    EXPECT_EQ(0u, handleSuspendResumeNotification(context, kPowerResumeAutomatic, nullptr));
    EXPECT_EQ((std::vector<PowerStateChangeEvent>{Suspend, Resume}), events.seen);
    EXPECT_EQ(1u, logger.count("Received unhandled suspend/resume event.  type[7]"));

    unregisterPowerNotifications(id);
    // With the id gone the handler still logs the suspend, which makes two, but no listener is
    // called and the list stays at two events.
    handleSuspendResumeNotification(context, kPowerSuspending, nullptr);
    EXPECT_EQ(2u, events.seen.size());
    EXPECT_EQ(2u, logger.count("System suspend detected"));
}

TEST_F(PowerEventsTest, ListenerMayUnregisterItselfOnTheNotifierThread) {
    ASSERT_TRUE(logind.start(bus.address(), "org.freedesktop.login1", nullptr));
    Events events;
    uint64_t id = 0;
    std::mutex idMutex;
    {
        // Held until id is assigned, since the signal may reach the callback on another thread
        // before the registration's result is stored.
        std::lock_guard<std::mutex> lock(idMutex);
        id = registerPowerNotifications([&](PowerStateChangeEvent e) {
            std::lock_guard<std::mutex> l(idMutex);
            // Unregistering before add means that once waitFor returns the listener is already
            // gone, so the wake-up sent next cannot reach it.
            unregisterPowerNotifications(id);
            events.add(e);
        });
    }
    emit(logind, true);
    ASSERT_TRUE(events.waitFor(1));
    emit(logind, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, events.seen.size());
}

TEST_F(PowerEventsTest, NoBusMeansNoNotificationsButAnId) {
    // Nothing listens at this path in the daemon's directory, so connecting fails; the next SetUp
    // sets the address again.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.dir() + "/none").c_str(), 1);
    const uint64_t id = registerPowerNotifications([](PowerStateChangeEvent) {});
    EXPECT_GT(id, 0u);
    unregisterPowerNotifications(id);
}
