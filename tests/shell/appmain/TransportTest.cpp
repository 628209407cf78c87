/*
 * Checks how telemetry requests are posted and judged, how error thresholds and the language are
 * read from settings, and in what order a power change reaches the logger and the listeners. The
 * code under test works through process-wide pointers: the logger, the online services and the
 * settings store. A test therefore points these at objects of its own, and the fixture sets them
 * back to null afterwards. The power test has no fixture, builds a whole AppMainCommon in a
 * temporary directory and restores what it replaced by hand.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/app/AppMainCommon.h"
#include "shell/config/ConfigSystem.h"
#include "shell/l10n/Language.h"
#include "support/RecordingLogger.h"

using namespace vyx::apps;
using vyx::services::settings::ConfigScope;
using vyx::services::settings::ConfigSystem;

namespace {

// Online services with a scripted answer: postAndWait keeps the arguments of the latest call and
// returns whatever status the test has set. Nothing leaves the process, and the other calls do
// nothing.
class ScriptedOnline : public IOnlineServices {
public:
    std::unique_ptr<vyx::foundation::ITelemetry> createTelemetryManager() override { return nullptr; }
    void setTelemetryClock(vyx::foundation::ITelemetry*, const vyx::IClock*) override {}
    void startTelemetry(vyx::foundation::ITelemetry*, const std::string&, TelemetrySendFn) override {}
    void stopTelemetry(vyx::foundation::ITelemetry*) override {}
    void startHttpService(vyx::foundation::WorkQueueHandle) override {}
    void stopHttpService() override {}
    void initGraphQl(vyx::foundation::WorkQueueHandle) override {}
    void termGraphQl() override {}
    int32_t postAndWait(const std::string& u, TelemetryHeaders h, std::string b, int64_t t) override {
        url = u;
        headers = std::move(h);
        body = std::move(b);
        timeoutMs = t;
        return status;
    }

    int32_t status = 200;
    std::string url;
    TelemetryHeaders headers;
    std::string body;
    int64_t timeoutMs = 0;
};

// Also notes where the logger was flushed and reopened among the lines.
class FlushRecordingLogger : public vyx::test::RecordingLogger {
public:
    void flush() override { log(Info, "flush", "<flush>"); }
    void reopen() override { log(Info, "reopen", "<reopen>"); }
};

class TransportTest : public ::testing::Test {
protected:
    // Runs before the fixture's own members are destroyed, so the global logger pointer is already
    // null when the logger member goes away. The other two pointers may still hold the address of
    // a local of the test body that has ended, which is why they are cleared here as well.
    void TearDown() override {
        vyx::gLogger = nullptr;
        setOnlineServices(nullptr);
        vyx::services::settings::gConfigSystem = nullptr;
    }
    vyx::test::RecordingLogger logger;
};

} // namespace

TEST_F(TransportTest, RetryDecisionsByStatus) {
    struct Case {
        int status;
        bool done;
        const char* logged; // empty: no line
    };
    // Only 200 counts as success and logs nothing. 408, 500, 502, 503 and 504 return false, which
    // asks for another try. The remaining statuses end the attempt with "Not retrying", and that
    // includes 201 and the 0 of a request that got no status.
    const Case cases[] = {
        {200, true, ""},
        {408, false, "[Telemetry] Http request failed. Status: 408."},
        {500, false, "[Telemetry] Http request failed. Status: 500."},
        {502, false, "[Telemetry] Http request failed. Status: 502."},
        {503, false, "[Telemetry] Http request failed. Status: 503."},
        {504, false, "[Telemetry] Http request failed. Status: 504."},
        {501, true, "[Telemetry] Http request failed. Status: 501. Not retrying"},
        {404, true, "[Telemetry] Http request failed. Status: 404. Not retrying"},
        {201, true, "[Telemetry] Http request failed. Status: 201. Not retrying"},
        {0, true, "[Telemetry] Http request failed. Status: 0. Not retrying"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Drops the lines of the previous case, so the count below belongs to this status alone.
        logger.clear();
        EXPECT_EQ(c.done, determineTransportStatus(c.status));
        const auto lines = logger.records();
        if (c.logged[0] == '\0') {
            EXPECT_TRUE(lines.empty());
        } else {
            // An ASSERT, because the checks below index the first record and must not run on an
            // empty list.
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(vyx::ILogger::Warn, lines[0].severity);
            EXPECT_EQ("vyx::apps::determineTransportStatus", lines[0].function);
            EXPECT_EQ(c.logged, lines[0].message);
        }
    }
}

TEST_F(TransportTest, SendPostsWithTheTelemetryTimeOutAndDecidesOnTheStatus) {
    ScriptedOnline online;
    setOnlineServices(&online);
    // One status for each outcome: 200 is done, 503 asks for a retry, and 501 is a failure that is
    // still done. Hence only 503 yields false below.
    for (int status : {200, 503, 501}) {
        SCOPED_TRACE(status);
        online.status = status;
        const bool done =
            sendTelemetryRequest("https://t.example/v1", {{"content-type", "application/json"}}, "{}");
        EXPECT_EQ(status != 503, done);
        EXPECT_EQ("https://t.example/v1", online.url);
        EXPECT_EQ("application/json", online.headers["content-type"]);
        EXPECT_EQ("{}", online.body);
        // The time-out is in milliseconds and is chosen by sendTelemetryRequest, since the caller
        // passes none.
        EXPECT_EQ(5000, online.timeoutMs);
    }
    // Without online services nothing can be sent; the event is dropped rather than retried forever.
    setOnlineServices(nullptr);
    EXPECT_TRUE(sendTelemetryRequest("https://t.example/v1", {}, "{}"));
}

TEST_F(TransportTest, ErrorThresholdsFromSettings) {
    ConfigSystem store;
    // With an empty store the built-in defaults come back: 5 minor errors in 30 seconds, 2 major
    // in 30, and 1 critical with a window of 0.
    vyx::ErrorThresholds t = readErrorThresholds(store);
    EXPECT_EQ(5u, t.minorCount);
    EXPECT_EQ(30, t.minorWindowSeconds);
    EXPECT_EQ(2u, t.majorCount);
    EXPECT_EQ(30, t.majorWindowSeconds);
    EXPECT_EQ(1u, t.criticalCount);
    EXPECT_EQ(0, t.criticalWindowSeconds);

    store.set("app.errorEventCountMinor", "9", ConfigScope::Application);
    store.set("app.errorTimeWindowMinor", "-4", ConfigScope::Application);
    store.set("app.errorEventCountMajor", "not a number", ConfigScope::Application);
    store.set("app.errorTimeWindowCritical", "12", ConfigScope::Application);
    // Each value is judged by itself. "9" and "12" replace their defaults, "-4" is kept because
    // windows are signed and are not clamped, and the unreadable major count falls back to 2
    // without disturbing the others.
    t = readErrorThresholds(store);
    EXPECT_EQ(9u, t.minorCount);
    EXPECT_EQ(-4, t.minorWindowSeconds);
    EXPECT_EQ(2u, t.majorCount);
    EXPECT_EQ(12, t.criticalWindowSeconds);
}

TEST_F(TransportTest, LanguageIsChosenOnceAndAlwaysPublishedToTheApplication) {
    ConfigSystem store;
    vyx::services::settings::gConfigSystem = &store;
    store.set("location.language", "fr", ConfigScope::Application);
    // A language that is already configured is used as it stands. It is copied to user.language in
    // the Application scope, and location.language is not written to the User scope.
    initLanguage();
    EXPECT_NE(nullptr, gLanguage); // its code depends on the catalogues the bundles carry
    EXPECT_EQ("fr", store.get("user.language"));
    EXPECT_FALSE(store.scopeValues(ConfigScope::User).contains("location.language"));
    EXPECT_TRUE(store.scopeValues(ConfigScope::Application).contains("user.language"));
    termLanguage();
    EXPECT_EQ(nullptr, gLanguage);

    ConfigSystem fresh;
    vyx::services::settings::gConfigSystem = &fresh;
    // With nothing configured, initLanguage picks a language itself and stores it in the User
    // scope under location.language. The test can't know which one, so it checks only that it
    // isn't empty and that user.language agrees.
    initLanguage();
    const std::string chosen = fresh.get("location.language");
    EXPECT_FALSE(chosen.empty());
    EXPECT_TRUE(fresh.scopeValues(ConfigScope::User).contains("location.language"));
    EXPECT_EQ(chosen, fresh.get("user.language"));
    termLanguage();
}

TEST(AppMainPower, SuspendFlushesAfterTheListenersAndResumeReopensBeforeThem) {
    // Has to be a writable array, because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/vyx-appmain-power-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string dir = pattern;
    // The data directory and the machine.ini path are set before the application object exists, so
    // that its construction already sees them.
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    detail::setMachineIniPath(dir + "/machine.ini");
    char name[] = "appmain_power";
    char* argv[] = {name, nullptr};
    AppMainCommonConfig config;
    config.argc = 1;
    config.argv = argv;
    {
        AppMainCommon app(config);
        // The application's own logger is kept aside while the recording one takes its place, and
        // put back before the block ends.
        vyx::ILogger* own = vyx::gLogger;
        FlushRecordingLogger logger;
        vyx::gLogger = &logger;
        app.addSuspendListener([&] { logger.log(vyx::ILogger::Info, "test", "suspend listener 1"); });
        app.addSuspendListener([&] { logger.log(vyx::ILogger::Info, "test", "suspend listener 2"); });
        app.addResumeListener([&] { logger.log(vyx::ILogger::Info, "test", "resume listener"); });
        app.onPowerStateChange(vyx::services::platform::Suspend);
        app.onPowerStateChange(vyx::services::platform::Resume);
        // 5 stands for an event that is neither Suspend nor Resume. It must reach no listener and
        // leave just one log line that names the number.
        app.onPowerStateChange(static_cast<vyx::services::platform::PowerStateChangeEvent>(5));
        std::vector<std::string> messages;
        for (const auto& line : logger.records()) {
            messages.push_back(line.message);
        }
        // Suspend listeners run in the order they were added and may still log, since the flush
        // comes after them. On resume the log is reopened first, so that the resume listener can
        // write to it.
        const std::vector<std::string> expected = {
            "suspend listener 1",
            "suspend listener 2",
            "<flush>",
            "<reopen>",
            "resume listener",
            "Received unhandled PowerStateChangeEvent event.  type[5]"};
        EXPECT_EQ(expected, messages);
        // The local logger is destroyed before app, being declared later. Without this line the
        // application's destructor would run with a global pointer to a dead logger.
        vyx::gLogger = own;
    }
    detail::setMachineIniPath("");
    std::string remove = "rm -rf '" + dir + "'";
    EXPECT_EQ(0, std::system(remove.c_str()));
}
