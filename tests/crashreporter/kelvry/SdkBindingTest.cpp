// The uploaders over the SDK binding (Halden and Tallis) against the report-service stand-in on
// loopback, plain HTTP: the post arrives whole and its status and body reach the result callback.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/allocator/MallocAllocator.h"
#include "crashreporter/kelvry/KelvryMgr.h"
#include "crashreporter/kelvry/ReportServiceStandIn.h"
#include "crashreporter/kelvry/SdkReportNetwork.h"
#include "support/TempDir.h"

namespace {

using namespace Vey::Kelvry;

using kelvrytest::Results;
using kelvrytest::StandIn;

TEST(SdkReportNetwork, CrashReportReachesTheServiceAndItsStatusTheCallback) {
    struct Case {
        const char* prefix;
        int32_t status;
        const char* response;
    };
    const Case cases[] = {{"/ok", 200, "stored"}, {"/fail500", 500, "broken"}};

    vyx::test::TempDir dir;
    StandIn service(dir.file("posts.jsonl"));
    ASSERT_TRUE(service.start());
    vyx::foundation::MallocAllocator allocator;
    SdkReportNetwork network;

    size_t expectedPosts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        Results results;
        KelvryConfig config;
        config.mpAllocator = &allocator;
        config.mMode = 1;
        config.mpTitleId = "sku9";
        config.mpBuildSignature = "b9";
        config.mbOptIn = 1;
        config.mpResultCallback = Results::callback;
        config.mpResultUserData = &results;
        const std::string reportBase = service.base(c.prefix);
        KelvryEnvironment environment;
        environment.network = &network;
        environment.addresses.reportBase[1] = reportBase.c_str();
        {
            // The crash upload is synchronous: the manager starts Halden and stops it again.
            auto manager = std::make_unique<KelvryMgr>(config, environment);
            manager->reportCrash(nullptr, 0, "ctx<&", "cat");
            EXPECT_TRUE(network.isOpen());
        }
        EXPECT_FALSE(network.isOpen());

        ASSERT_EQ(results.all.size(), 1u);
        EXPECT_EQ(results.all[0].isEvent, 0);
        EXPECT_EQ(results.all[0].statusCode, c.status);
        EXPECT_STREQ(results.all[0].response, c.response);

        const auto posts = service.posts();
        ASSERT_EQ(posts.size(), ++expectedPosts);
        const auto& post = posts.back();
        EXPECT_EQ(post["path"], std::string(c.prefix) + "/submit/");
        const std::string body = post["body"];
        EXPECT_EQ(post["headers"]["Content-Length"], std::to_string(body.size()));
        EXPECT_NE(body.find("<contextdata>ctx&lt;&amp;</contextdata></report>\r\n"), std::string::npos);
        EXPECT_EQ(body.substr(body.size() - 2), "\r\n");
    }
}

TEST(SdkReportNetwork, ClientWithoutAnswerFailsAndMacAddressIsText) {
    SdkReportNetwork network;
    char mac[32];
    network.macAddress(mac, sizeof(mac));
    // "$" and twelve hex digits, or empty on a machine with only a loop-back adapter.
    EXPECT_TRUE(mac[0] == '\0' || (mac[0] == '$' && std::strlen(mac) == 13)) << mac;

    ASSERT_EQ(network.startup("-noupnp"), 0);
    auto client = network.createClient(4096);
    ASSERT_NE(client, nullptr);
    client->setTimeout(10000);
    // Nothing listens on port 1 of loopback: the request fails without a status line.
    EXPECT_GE(client->post("http://127.0.0.1:1/submit/", "x", 1), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (client->done() == HttpDone::kPending && std::chrono::steady_clock::now() < deadline) {
        network.tick();
        client->update();
        usleep(1000);
    }
    EXPECT_EQ(client->done(), HttpDone::kFailed);
    EXPECT_EQ(client->statusCode(), -1);
    char text[8] = "junk";
    client->body(text, sizeof(text));
    EXPECT_STREQ(text, "");
    client.reset();
    network.shutdown();
    EXPECT_FALSE(network.isOpen());
}

} // namespace
