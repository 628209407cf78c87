#include <gtest/gtest.h>

#include <map>

#include "foundation/clock/TrustedClock.h"
#include "online/app/OnlineServices.h"
#include "online/http/HttpClient.h"
#include "online/telemetry/TelemetryDispatcher.h"
#include "online/telemetry/e2e/TelemetryStandIn.h"
#include "shell/app/AppMainCommon.h"
#include "shell/config/ConfigSystem.h"
#include "support/RecordingLogger.h"

using namespace vyx;
using namespace vyx::services;
using foundation::TelemetryEvent;

namespace {

// The first event is flagged critical only in the "vorn" section, yet the table below expects
// retries for both services. The last event is missing from "vorn", so that service gets no post.
const char* const kRegistry = R"({
  "vorn": [ { "taxonomy": "crit.both.evnt", "isCritical": true }, { "taxonomy": "norm.both.evnt" } ],
  "skell": [ { "taxonomy": "crit.both.evnt" }, { "taxonomy": "norm.both.evnt" },
             { "taxonomy": "crit.skel.only", "isCritical": true } ]
})";

// The dispatcher with the programs' own transport (HTTP client, status judgement) against the
// stand-in.
class StandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        vyx::testing::OnlineProcess::instance();
        ASSERT_FALSE(certificates.caPem.empty());
        ASSERT_GT(standIn.port(), 0);
        settings::gConfigSystem = &config;
        online = makeOnlineServices();
        apps::setOnlineServices(online.get());
        HttpClient client;
        client.caCertificates = {certificates.caPem};
        // Callbacks need a queue with workers behind it; OnlineProcess starts two for this name.
        client.callbackQueue = foundation::WorkQueueHandle::fromName("http-wait");
        client.init();
        ASSERT_EQ(HttpClient::state(), 1);
    }
    void TearDown() override {
        // The client ends first, then the global pointers are cleared, because the objects they
        // point to are members that die right after.
        HttpClient::term();
        apps::setOnlineServices(nullptr);
        settings::gConfigSystem = nullptr;
    }

    // A dispatcher whose services answer as the two paths say.
    std::unique_ptr<TelemetryDispatcher> dispatcherFor(const std::string& skellPath,
                                                       const std::string& vornPath) {
        // The addresses go into the settings before init(), since a dispatcher treats a service
        // without an address as switched off.
        config.set("telemetry.skell.url", standIn.url(skellPath), settings::ConfigScope::Application);
        config.set("telemetry.vorn.url", standIn.url(vornPath), settings::ConfigScope::Application);
        auto dispatcher = std::make_unique<TelemetryDispatcher>();
        dispatcher->init([this](const std::string& url, apps::TelemetryHeaders headers, std::string body) {
            // What the programs' transport does, with the status kept for the test.
            const int32_t status =
                apps::onlineServices()->postAndWait(url, std::move(headers), std::move(body), 5000);
            // Taken only after the blocking call of up to 5000 ms, so one slow post does not hold
            // up others that want to note a status.
            Vey::Thread::LockGuard lock(mutex);
            statuses[url].push_back(status);
            return apps::determineTransportStatus(status);
        });
        dispatcher->loadEventRegistry(kRegistry);
        return dispatcher;
    }

    vyx::test::TempDir dir;
    vyx::test::StandInCertificates certificates{dir};
    vyx::test::TelemetryStandIn standIn{dir, certificates};
    settings::ConfigSystem config;
    std::unique_ptr<apps::IOnlineServices> online;
    vyx::test::RecordingLogger logger;
    Vey::Thread::StdMutex mutex;
    std::map<std::string, std::vector<int32_t>> statuses VEY_GUARDED_BY(mutex);

    // operator[] creates an empty list for a URL that was never posted to, which equals the
    // expected zero-length vector of the "crit.skel.only" row.
    std::vector<int32_t> statusesOf(const std::string& path) {
        Vey::Thread::LockGuard lock(mutex);
        return statuses[standIn.url(path)];
    }
};

// For a critical event, 408, 500 and 503 are tried again, up to 3 posts for the first service and
// 4 for the second. 501, 404, 400 and a dropped connection (status 0) end after one post. A normal
// event gets one post even on 500.
TEST_F(StandInTest, RetriesFollowTheServiceAnswer) {
    struct Case {
        const char* mode; // the stand-in's answer
        const char* event;
        size_t skellPosts;
        size_t vornPosts;
        int32_t status; // as the transport sees it
    };
    const Case cases[] = {
        // clang-format off
        {"ok",         "crit.both.evnt", 1, 1, 200},
        {"status/408", "crit.both.evnt", 3, 4, 408},
        {"status/500", "crit.both.evnt", 3, 4, 500},
        {"status/503", "crit.both.evnt", 3, 4, 503},
        {"status/501", "crit.both.evnt", 1, 1, 501},
        {"status/404", "crit.both.evnt", 1, 1, 404},
        {"status/400", "crit.both.evnt", 1, 1, 400},
        {"drop",       "crit.both.evnt", 1, 1, 0},
        {"status/500", "norm.both.evnt", 1, 1, 500},
        {"timeout",    "crit.skel.only", 3, 0, 408},
        // clang-format on
    };
    // The row number makes paths unique. "status/500" occurs twice, as /status/500/2/skell and
    // /status/500/8/skell, so neither row counts the other's posts.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.event);
        const std::string skellPath = "/" + std::string(c.mode) + "/" + std::to_string(index) + "/skell";
        const std::string vornPath = "/" + std::string(c.mode) + "/" + std::to_string(index) + "/vorn";
        ++index;
        auto dispatcher = dispatcherFor(skellPath, vornPath);
        TelemetryEvent event(c.event);
        event.attributes.set("ts_event", "2026-01-01T00:00:00.000");
        dispatcher->send(event);
        // Every post has ended (blocking sends) by now; the stand-in has recorded each on arrival.
        // On a dropped connection the network stack may repeat a post by itself, so the stand-in
        // sees at least what the senders tried.
        const std::vector<int32_t> skell = statusesOf(skellPath);
        const std::vector<int32_t> vorn = statusesOf(vornPath);
        // Count and value: 3 and 500 give {500, 500, 500}, so this checks the number of tries and
        // each status at once.
        EXPECT_EQ(skell, std::vector<int32_t>(c.skellPosts, c.status));
        EXPECT_EQ(vorn, std::vector<int32_t>(c.vornPosts, c.status));
        EXPECT_GE(standIn.postsTo(skellPath).size(), c.skellPosts);
        EXPECT_GE(standIn.postsTo(vornPath).size(), c.vornPosts);
        if (std::string(c.mode) != "drop") {
            EXPECT_EQ(standIn.postsTo(skellPath).size(), c.skellPosts);
            EXPECT_EQ(standIn.postsTo(vornPath).size(), c.vornPosts);
        }
    }
    // Row 0 is the "ok" row, so this path holds one successful post whose headers and body can be
    // checked.
    const auto posts = standIn.postsTo("/ok/0/skell");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].headers.value("x-vey-taxv", ""), "2.0");
    EXPECT_EQ(posts[0].headers.value("content-type", ""), "application/json");
    const auto body = nlohmann::json::parse(posts[0].body);
    EXPECT_EQ(body["contexts"][0]["events"][0]["core"]["en"], "crit.both.evnt");
    // One line per failed try: 3 + 4 from the critical event and 1 + 1 from the normal one, 9 in
    // all. The 501 and 503 rows log a different status.
    EXPECT_EQ(logger.count("[Telemetry] Http request failed. Status: 500."), 3u + 4u + 1u + 1u);
}

} // namespace
