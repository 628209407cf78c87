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
#include "crashreporter/kelvry/SdkReportNetwork.h"
#include "support/TempDir.h"

namespace {

using namespace Vey::Kelvry;

// Runs report_service.py, which prints its port and records every post as one JSON line.
class SdkStandIn {
public:
    explicit SdkStandIn(std::string record) : mRecord(std::move(record)) {}
    ~SdkStandIn() {
        if (mPid > 0) {
            ::kill(mPid, SIGTERM);
            int status = 0;
            ::waitpid(mPid, &status, 0);
        }
    }
    bool start() {
        int out[2];
        if (::pipe(out) != 0) {
            return false;
        }
        const std::string script =
            std::string(VEY_TEST_SOURCE_DIR) + "/tests/crashreporter/kelvry/report_service.py";
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execl("/usr/bin/python3", "python3", script.c_str(), mRecord.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n' && line.size() < 16) {
            line.push_back(c);
        }
        ::close(out[0]);
        mPort = std::atoi(line.c_str());
        return mPid > 0 && mPort > 0;
    }
    std::string base(const char* path) const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }
    std::vector<nlohmann::json> posts() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(mRecord);
        for (std::string line; std::getline(in, line);) {
            out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }

private:
    std::string mRecord;
    pid_t mPid = -1;
    int mPort = 0;
};

struct SdkResults {
    std::vector<ReportResult> all;
    static void callback(const ReportResult* result, void* data) {
        static_cast<SdkResults*>(data)->all.push_back(*result);
    }
};

TEST(SdkReportNetwork, CrashReportReachesTheServiceAndItsStatusTheCallback) {
    struct Case {
        const char* prefix;
        int32_t status;
        const char* response;
    };
    const Case cases[] = {{"/ok", 200, "stored"}, {"/fail500", 500, "broken"}};

    vyx::test::TempDir dir;
    SdkStandIn service(dir.file("posts.jsonl"));
    ASSERT_TRUE(service.start());
    vyx::foundation::MallocAllocator allocator;
    SdkReportNetwork network;

    size_t expectedPosts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        SdkResults results;
        KelvryConfig config;
        config.mpAllocator = &allocator;
        config.mMode = 1;
        config.mpTitleId = "sku9";
        config.mpBuildSignature = "b9";
        config.mbOptIn = 1;
        config.mpResultCallback = SdkResults::callback;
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
