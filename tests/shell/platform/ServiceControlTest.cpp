/*
 * Checks how the launcher finds, waits for and starts its background service, with a scripted
 * service manager answering on a private bus. The bus handlers turn method calls and property
 * reads into lookups in FakeSystemd, which also counts state reads and starts. They run on the
 * peer's thread while the launcher code runs on the test thread, so scripts are set before serve()
 * or under the mutex. Sleeping and reading the clock are replaced: a sleep is noted in a list and
 * moves a fake clock forward, so long timeouts take no real time.
 */
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeBusPeer.h"
#include "PrivateBus.h"
#include "foundation/core/WorkQueue.h"
#include "shell/config/ConfigSystem.h"
#include "shell/launch/BackgroundService.h"
#include "shell/platform/ServiceControl.h"
#include "support/RecordingLogger.h"

using namespace vyx::apps;
namespace platform = vyx::services::platform;

namespace {

// _2e is the D-Bus path escape for the dot in Brevik.service, as a dot is not allowed in an object
// path.
constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/Brevik_2eservice";

// The service manager as the tests script it: each read of ActiveState takes the next state of
// the script (the last one stays); StartUnit switches to the script given for after the start.
struct FakeSystemd {
    std::mutex mutex;
    std::string loadState = "loaded";
    bool noSuchUnit = false;
    std::string freezer = "running";
    std::deque<std::string> active = {"active"};
    std::deque<std::string> afterStart = {"active"};
    bool startFails = false;
    int activeReads = 0;
    int startCalls = 0;
    std::string startedUnit;

    // Takes one step of the script: {activating, active} gives activating, then active on each
    // later read. The script must not be empty, as front() needs an element.
    std::string nextActive() {
        std::lock_guard<std::mutex> lock(mutex);
        ++activeReads;
        std::string s = active.front();
        if (active.size() > 1) {
            active.pop_front();
        }
        return s;
    }
};

int loadUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* f = static_cast<FakeSystemd*>(userdata);
    if (f->noSuchUnit) {
        return sd_bus_error_set(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit not found.");
    }
    return sd_bus_reply_method_return(m, "o", kUnitPath);
}

int startUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* f = static_cast<FakeSystemd*>(userdata);
    const char* unit = nullptr;
    const char* mode = nullptr;
    sd_bus_message_read(m, "ss", &unit, &mode);
    std::lock_guard<std::mutex> lock(f->mutex);
    // Counted and noted before the refusal check, so a refused start is visible too.
    ++f->startCalls;
    f->startedUnit = std::string(unit) + "/" + mode;
    if (f->startFails) {
        return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "Access denied");
    }
    f->active = f->afterStart;
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
}

int getProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                void* userdata, sd_bus_error*) {
    auto* f = static_cast<FakeSystemd*>(userdata);
    std::string value;
    if (std::string(property) == "ActiveState") {
        // nextActive takes the mutex itself, and it is not recursive, so the lock is taken only in
        // the other branch.
        value = f->nextActive();
    } else {
        std::lock_guard<std::mutex> lock(f->mutex);
        value = std::string(property) == "LoadState" ? f->loadState : f->freezer;
    }
    return sd_bus_message_append(reply, "s", value.c_str());
}

// The unprivileged flag lets the test process call these methods without sd-bus's check of the
// caller's capabilities.
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", loadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", startUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// The offset of 0 hands the getter the FakeSystemd pointer unchanged; the getter tells the three
// properties apart by name.
const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", getProperty, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", getProperty, 0, 0),
    SD_BUS_PROPERTY("FreezerState", "s", getProperty, 0, 0),
    SD_BUS_VTABLE_END,
};

class ServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.ok());
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        platform::detail::setServiceWaits({[this](uint32_t ms) {
                                               sleeps.push_back(ms);
                                               nowMs += ms;
                                           },
                                           [this] { return nowMs; }});
    }

    void TearDown() override {
        // Stopped first: systemd is declared after peer and so destroyed before it, and the
        // serving thread must not reach it then.
        peer.stop();
        platform::detail::setServiceWaits({});
        vyx::gLogger = nullptr;
        vyx::services::settings::gConfigSystem = nullptr;
    }

    // Publishes the manager and unit objects before the serving thread starts, both with the
    // address of systemd as their user data. It may be called again after peer.stop().
    void serve() {
        ASSERT_TRUE(peer.start(bus.address(), "org.freedesktop.systemd1", [this](sd_bus* b) {
            return sd_bus_add_object_vtable(b, nullptr, "/org/freedesktop/systemd1",
                                            "org.freedesktop.systemd1.Manager", kManagerVtable,
                                            &systemd) >= 0 &&
                   sd_bus_add_object_vtable(b, nullptr, kUnitPath, "org.freedesktop.systemd1.Unit",
                                            kUnitVtable, &systemd) >= 0;
        }));
    }

    static void SetUpTestSuite() { gBus = std::make_unique<vyxtest::PrivateBus>(); }
    static void TearDownTestSuite() { gBus.reset(); }
    static std::unique_ptr<vyxtest::PrivateBus> gBus;
    vyxtest::PrivateBus& bus = *gBus;
    vyx::test::RecordingLogger logger;
    vyxtest::FakeBusPeer peer;
    FakeSystemd systemd;
    std::vector<uint32_t> sleeps;
    int64_t nowMs = 100000;
};

std::unique_ptr<vyxtest::PrivateBus> ServiceControlTest::gBus;

} // namespace

TEST_F(ServiceControlTest, StatesOfTheServiceManagerMapToTheLauncherStatus) {
    struct Case {
        const char* active;
        const char* freezer;
        BgServiceStatus status;
    };
    // The freezer state counts when the unit is active: frozen gives Paused, and freezing or
    // thawing gives Transitioning. A state that is not recognised gives Unknown, with the query
    // itself still succeeding.
    const Case cases[] = {
        {"active", "running", BgServiceStatus::Running},
        {"reloading", "running", BgServiceStatus::Running},
        {"inactive", "running", BgServiceStatus::Stopped},
        {"failed", "running", BgServiceStatus::Stopped},
        {"activating", "running", BgServiceStatus::Transitioning},
        {"deactivating", "running", BgServiceStatus::Transitioning},
        {"active", "frozen", BgServiceStatus::Paused},
        {"active", "freezing", BgServiceStatus::Transitioning},
        {"active", "thawing", BgServiceStatus::Transitioning},
        {"maintenance", "running", BgServiceStatus::Unknown},
    };
    serve();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.active) + "/" + c.freezer);
        {
            std::lock_guard<std::mutex> lock(systemd.mutex);
            // One entry stays in place, so however often the query reads the state, it sees the
            // same one.
            systemd.active = {c.active};
            systemd.freezer = c.freezer;
        }
        BgServiceStatus status = BgServiceStatus::Unknown;
        ASSERT_TRUE(platform::queryServiceState("Brevik", status));
        EXPECT_EQ(c.status, status);
    }
    EXPECT_EQ(BgServiceStatus::Unknown, bgServiceStatusFor(99));
}

TEST_F(ServiceControlTest, RunningServiceIsReportedAfterOneQueryWithoutSleeping) {
    serve();
    EXPECT_EQ(BgServiceStartResult::Started, startBgService());
    EXPECT_EQ(1, systemd.activeReads);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(1u, logger.count("Launcher: detected service already running"));
    EXPECT_EQ(0, systemd.startCalls);
}

TEST_F(ServiceControlTest, ServiceStuckBetweenStatesIsQueriedSixTimes) {
    systemd.active = {"deactivating"};
    serve();
    EXPECT_EQ(BgServiceStartResult::TransitionIncomplete, startBgService());
    // One read at the start and one after each of the five one-second sleeps.
    EXPECT_EQ(6, systemd.activeReads);
    EXPECT_EQ(std::vector<uint32_t>(5, 1000), sleeps);
    EXPECT_EQ(1u,
              logger.count("Launcher: detected service is in between states - waiting for the transition to "
                           "complete"));
    EXPECT_EQ(1u, logger.count("Launcher: service never completed state transition"));
}

TEST_F(ServiceControlTest, ServiceThatStopsDuringTheWaitIsStarted) {
    // The reads go deactivating, sleep, deactivating, sleep, inactive, and then StartUnit swaps in
    // the second script: activating, sleep, activating, sleep, active. Since inactive stays as the
    // last entry, a further read before the start gives it again.
    systemd.active = {"deactivating", "deactivating", "inactive"};
    systemd.afterStart = {"activating", "activating", "active"};
    serve();
    EXPECT_EQ(BgServiceStartResult::Started, startBgService());
    EXPECT_EQ(1, systemd.startCalls);
    EXPECT_EQ("Brevik.service/replace", systemd.startedUnit);
    // Two poll sleeps, then two start waits with no wait hint: the one-second floor.
    EXPECT_EQ(std::vector<uint32_t>(4, 1000), sleeps);
    EXPECT_EQ(1u, logger.count("Starting service 'Brevik', args = ''"));
    EXPECT_EQ(1u, logger.count("Service started successfully: 'Brevik'"));
}

TEST_F(ServiceControlTest, FailedStartsGiveServiceStartFailed) {
    struct Case {
        const char* name;
        std::deque<std::string> active;
        const char* freezer;
        std::deque<std::string> afterStart;
        bool startFails;
        const char* logged;
        // Expected number of sleeps: none when the start is refused outright, one when activating
        // is followed by inactive, and 15 when activating never ends, which at the one-second step
        // is 15000 ms on the fake clock.
        size_t sleeps;
    };
    const Case cases[] = {
        {"paused",
         {"active"},
         "frozen",
         {"active"},
         false,
         "Service is not ready to start. Service: 'Brevik'",
         0},
        {"pending then stopped",
         {"inactive"},
         "running",
         {"activating", "inactive"},
         false,
         "Service is in unexpected state: 'Brevik'",
         1},
        {"refused",
         {"failed"},
         "running",
         {"active"},
         true,
         "Unable to start service: 'Brevik' (Access denied)",
         0},
        {"never running",
         {"inactive"},
         "running",
         {"activating"},
         false,
         "Timed out while waiting for the service to reach state [4]. Service: 'Brevik'",
         15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The thread must be gone before the script is replaced, as these writes take no lock.
        // Stopping also gives up the bus name, which serve() requests again; on the first pass the
        // peer has not started and stop() finds nothing to join.
        peer.stop();
        logger.clear();
        sleeps.clear();
        systemd.active = c.active;
        systemd.freezer = c.freezer;
        systemd.afterStart = c.afterStart;
        systemd.startFails = c.startFails;
        serve();
        EXPECT_EQ(BgServiceStartResult::ServiceStartFailed, startBgService());
        EXPECT_EQ(1u, logger.count(c.logged));
        EXPECT_EQ(c.sleeps, sleeps.size());
    }
}

TEST_F(ServiceControlTest, MissingServiceIsNotInstalled) {
    // A missing unit shows up in two ways: LoadUnit succeeds but LoadState reads not-found, or
    // LoadUnit itself fails with NoSuchUnit. Both must give the same result without a StartUnit
    // call.
    for (bool noSuchUnit : {false, true}) {
        SCOPED_TRACE(noSuchUnit);
        peer.stop();
        systemd.loadState = "not-found";
        systemd.noSuchUnit = noSuchUnit;
        serve();
        EXPECT_EQ(BgServiceStartResult::NotInstalled, startBgService());
        EXPECT_FALSE(platform::ServiceControlManager::startService("Brevik", {}, 15000));
        EXPECT_EQ(0, systemd.startCalls);
    }
    EXPECT_EQ(2u, logger.count("'Brevik' not registered in SCM database."));
}

TEST_F(ServiceControlTest, UnreachableServiceManagerGivesStatusUnknown) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.dir() + "/none").c_str(), 1);
    EXPECT_EQ(BgServiceStartResult::StatusUnknown, startBgService());
    // Preset to a state other than Unknown, so that the check below notices if a failed query
    // writes to it.
    BgServiceStatus status = BgServiceStatus::Running;
    EXPECT_FALSE(platform::queryServiceState("Brevik", status));
    EXPECT_EQ(BgServiceStatus::Running, status);
    const auto lines = logger.records();
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 can match only at the start, so 0 means that the message begins with
    // this text.
    EXPECT_EQ(0u, lines.front().message.rfind("Error opening SCM (", 0));
}

TEST_F(ServiceControlTest, ExecutableModeStartsTheProgramOrReportsItMissing) {
    vyx::services::settings::ConfigSystem config;
    config.set("app.runBgsAsExe", true, vyx::services::settings::ConfigScope::Application);
    vyx::services::settings::gConfigSystem = &config;
    serve();
    EXPECT_EQ(BgServiceStartResult::ExecutableStartFailed, startBgService());
    EXPECT_EQ(1u, logger.count("Launcher: starting background service as executable"));
    bool missingLogged = false;
    for (const auto& line : logger.records()) {
        missingLogged |= line.message.rfind("Missing executable: '", 0) == 0;
    }
    EXPECT_TRUE(missingLogged);
    // In this mode the service manager is not asked for the state, although it is being served and
    // would answer active.
    EXPECT_EQ(0, systemd.activeReads);
}

TEST_F(ServiceControlTest, AsyncStartRunsOffTheCallersQueueAndRepliesOnIt) {
    serve();
    ASSERT_TRUE(vyx::foundation::initWorkQueues({{"kernel0", 0}, {"network", 0}}));
    const vyx::foundation::WorkQueueHandle kernel = vyx::foundation::WorkQueueHandle::fromName("kernel0");
    const vyx::foundation::WorkQueueHandle network = vyx::foundation::WorkQueueHandle::fromName("network");
    int result = -1;
    startBgServiceAsync(network, kernel, [&](BgServiceStartResult r) { result = static_cast<int>(r); });
    std::vector<vyx::foundation::WorkItem> items;
    // The queues are drained by hand so that each hop can be seen: the start is queued on network
    // alone, running it puts the reply on kernel, and running that calls the callback.
    EXPECT_EQ(0u, kernel.takeUpTo(items));
    ASSERT_EQ(1u, network.takeUpTo(items));
    items[0].execute();
    EXPECT_EQ(-1, result); // the answer travels back through the caller's queue
    items.clear();
    ASSERT_EQ(1u, kernel.takeUpTo(items));
    items[0].execute();
    EXPECT_EQ(0, result);
    vyx::foundation::destroyWorkQueues();
}

// A tenth of the hint is held between 1000 and 2000 ms: 9999 gives 999 and is raised to 1000,
// 15000 gives 1500, and 30000 gives 3000 and is cut to 2000. UINT32_MAX checks that a huge hint
// does not wrap.
TEST(ServiceWaitStep, TenthOfTheWaitHintWithinOneToTwoSeconds) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1000},     {9999, 1000},  {15000, 1500},
                                                   {20000, 2000}, {30000, 2000}, {UINT32_MAX, 2000}};
    for (const auto& [hint, step] : cases) {
        EXPECT_EQ(step, platform::detail::waitStepMs(hint)) << hint;
    }
}
