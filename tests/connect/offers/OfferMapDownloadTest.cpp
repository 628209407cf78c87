/*
 * Runs BigStoreIdMapper::init() against a local HTTP server and checks what each kind of answer
 * leaves in the offer map, the log and the telemetry. The address comes from the configuration,
 * which init() reaches through the global gConfigSystem, so each case sets it first and clears the
 * map afterwards. Logger and telemetry keep their records across cases, which is why the checks
 * compare counts before and after or look at the newest event. A last step covers an empty
 * address.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "connect/offers/BigStoreIdMapper.h"
#include "online/http/HttpClient.h"
#include "online/support/OnlineTestSupport.h"
#include "shell/config/ConfigSystem.h"
#include "support/RecordingLogger.h"
#include "support/RecordingTelemetry.h"
#include "support/ServiceTestProcess.h"
#include "support/TempDir.h"

namespace {

using vyx::apps::BigStoreIdMapper;
using vyx::apps::OfferRecord;
using vyx::services::settings::ConfigScope;

// The start-up download against an offer-mapping stand-in over plain HTTP on loopback.
TEST(OfferMapDownload, IndexesAValidMapAndLeavesItEmptyOtherwise) {
    vyx::test::ServiceTestProcess::instance();
    vyx::test::TempDir dir;
    // Points the user's data directory at the temporary one before the client and the
    // configuration are created.
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    vyx::testing::PeerProcess server(
        {"/usr/bin/python3", std::string(VEY_TEST_SOURCE_DIR) + "/tests/connect/offers/offer_map_server.py"});
    ASSERT_GT(server.port(), 0);
    vyx::services::HttpClient client;
    client.callbackQueue = vyx::test::ServiceTestProcess::queue("http-wait");
    client.init();
    ASSERT_EQ(vyx::services::HttpClient::state(), 1);

    vyx::services::settings::ConfigSystem config;
    // The global points at a local object, so it has to be reset before this function returns.
    vyx::services::settings::gConfigSystem = &config;
    vyx::test::RecordingLogger logger;
    vyx::test::RecordingTelemetry telemetry;
    struct Case {
        std::string path;
        size_t records;
        std::string endMessage;
        bool errorLogged;
        bool warned; // the reason of a failed download
    };
    // The end message tells of the transfer, not of the content: "/invalid" arrives with status
    // 200 and reports success, yet gives 0 records and an error line. "/missing" fails as a
    // transfer, so it brings a warning and no error about the content.
    const std::vector<Case> cases = {
        {"/ok", 2, "Offer mapping info rest call completed successfully", false, false},
        {"/invalid", 0, "Offer mapping info rest call completed successfully", true, false},
        {"/missing", 0, "Failed to get offer mapping info", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The logger still holds the lines of earlier cases; only the difference belongs to this
        // one.
        const size_t errorsBefore =
            logger.countStartingWith(vyx::ILogger::Error, "Offer mapping info is not");
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + c.path;
        // A failed download is explained: its address and status in a WARN line.
        const auto warnings = [&] {
            // Each comparison adds 0 or 1, and a line counts only if it names both this case's
            // address and 404. "/missing" therefore raises the count by 1 and "/ok" by 0.
            size_t n = 0;
            for (const auto& r : logger.records()) {
                n += r.severity == vyx::ILogger::Warn && r.message.find(url) != std::string::npos &&
                     r.message.find("404") != std::string::npos;
            }
            return n;
        };
        const size_t warningsBefore = warnings();
        config.set("portavo.offerMapping.url", "http://127.0.0.1:" + std::to_string(server.port()) + c.path,
                   ConfigScope::Application);
        // The checks follow directly, without waiting, so the download has to be over when init()
        // returns, and a failed one must not throw.
        EXPECT_NO_THROW(BigStoreIdMapper::init());
        EXPECT_EQ(BigStoreIdMapper::allOffers().size(), c.records);
        EXPECT_EQ(logger.countStartingWith(vyx::ILogger::Error, "Offer mapping info is not") - errorsBefore,
                  c.errorLogged ? 1u : 0u);
        EXPECT_EQ(warnings() - warningsBefore, c.warned ? 1u : 0u);
        // Events of earlier cases are still in the list; the last one is this download's.
        const auto events = telemetry.named("connect.getOfferMap");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().attributes.getString("mesg"), c.endMessage);
        EXPECT_EQ(events.back().attributes.getString("status_code"), c.path == "/missing" ? "404" : "200");
        // Otherwise the 2 records of "/ok" could be counted in the next case, which expects 0.
        BigStoreIdMapper::clear();
    }
    EXPECT_EQ(BigStoreIdMapper::findByMicrosoftId("M"), OfferRecord{});

    // Without an address nothing is asked and nothing but one INFO line is written.
    const size_t eventsBefore = telemetry.named("connect.getOfferMap").size();
    // Taken before the address is changed, so the one line allowed covers both config.set() and
    // init().
    const size_t linesBefore = logger.records().size();
    config.set("portavo.offerMapping.url", "", ConfigScope::Application);
    BigStoreIdMapper::init();
    EXPECT_TRUE(BigStoreIdMapper::allOffers().empty());
    EXPECT_EQ(telemetry.named("connect.getOfferMap").size(), eventsBefore);
    ASSERT_EQ(logger.records().size(), linesBefore + 1);
    EXPECT_EQ(logger.records().back().severity, vyx::ILogger::Info);
    EXPECT_EQ(logger.records().back().message,
              "No offer map address (portavo.offerMapping.url): no product is known");

    // Ends the client while the configuration is still in place, then drops the pointer to the
    // local object.
    vyx::services::HttpClient::term();
    vyx::services::settings::gConfigSystem = nullptr;
}

} // namespace
