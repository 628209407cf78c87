// End to end against a stand-in of the report service on loopback: every report kind is posted,
// failure statuses and a time-out reach the result callback.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/allocator/MallocAllocator.h"
#include "crashreporter/kelvry/KelvryMgr.h"
#include "crashreporter/kelvry/LoopbackHttp.h"
#include "crashreporter/kelvry/ReportServiceStandIn.h"
#include "support/TempDir.h"

namespace {

using namespace Vey::Kelvry;

using kelvrytest::Results;
using kelvrytest::StandIn;

// Gives each test its own running service and a config ready for posting. A test calls use() first
// to pick the path prefix, which selects how the service answers, and then builds its manager from
// config and environment.
class ReportService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        config.mpAllocator = &allocator;
        config.mMode = 1;
        config.mpTitleId = "sku9";
        config.mpBuildSignature = "b9";
        config.mbOptIn = 1;
        config.mpResultCallback = Results::callback;
        config.mpResultUserData = &results;
        environment.network = &network;
    }
    void use(const char* prefix) {
        reportBase = service.base(prefix);
        events = service.base(prefix) + "/events";
        // The address tables take raw pointers into the two strings. Calling use() again replaces
        // the strings, so it must set the pointers again, and a manager built earlier should be
        // gone by then.
        environment.addresses.reportBase[1] = reportBase.c_str();
        environment.addresses.telemetry[0] = events.c_str();
    }
    // Asynchronous reports advance only while update() is called, so this drives the manager until
    // it is idle. The deadline keeps a stuck upload from hanging the test run and turns it into a
    // failed expectation.
    void settle(KelvryMgr& manager) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (manager.busyState() != ReportKind::kIdle && std::chrono::steady_clock::now() < deadline) {
            manager.update();
            usleep(1000);
        }
        EXPECT_EQ(manager.busyState(), ReportKind::kIdle);
    }

    // The order of members matters: dir is built before the service that records into it and
    // destroyed after it, so the child has ended before its folder goes.
    vyx::test::TempDir dir;
    StandIn service{dir.file("posts.jsonl")};
    vyx::foundation::MallocAllocator allocator;
    KelvryConfig config;
    KelvryEnvironment environment;
    kelvrytest::LoopbackNetwork network;
    Results results;
    std::string reportBase;
    std::string events;
};

TEST_F(ReportService, EveryKindIsPosted) {
    use("/ok");
    config.mbSendEvent = 1;
    auto manager = std::make_unique<KelvryMgr>(config, environment);
    manager->reportCrash(nullptr, 0, "ctx<", "cat");
    manager->reportDesync("dc", "di", "dd", 2);
    // Settling between kinds keeps the posts of one kind ahead of those of the next, which is why
    // the assert can be checked at index 8 below.
    settle(*manager);
    manager->reportServerError("sc", "name", "type", 0, "sctx", nullptr);
    settle(*manager);
    const ServerInfo info{"st", "sn"};
    manager->reportSession(2, &info, "sess");
    settle(*manager);
    manager->reportAssert("ac", "cond", "msg", "fn", "file.cpp", 5);

    const auto posts = service.posts();
    // Crash, desync, server error and session give two posts each, which is 8, and the assert adds
    // one without an event.
    ASSERT_EQ(posts.size(), 9u); // report and event of four kinds, and the assert
    EXPECT_EQ(posts[0]["path"], "/ok/submit/");
    // The crash upload finishes inside reportCrash, report first and event second, so these two
    // posts can be checked by index.
    EXPECT_NE(posts[0]["body"].get<std::string>().find("<contextdata>ctx&lt;</contextdata></report>\r\n"),
              std::string::npos);
    EXPECT_EQ(posts[1]["path"], "/ok/events");
    EXPECT_EQ(posts[1]["headers"]["x-vey-game-id"], "\"sku9\"");
    EXPECT_EQ(posts[1]["headers"]["Content-Type"], "application/json; charset=UTF-8");
    EXPECT_EQ(nlohmann::json::parse(posts[1]["body"].get<std::string>())["events"][0]["type"], "crash");
    // The asynchronous kinds post report and event at once: their order at the service is free.
    std::map<std::string, int> paths;
    std::string submitted;
    for (const auto& post : posts) {
        ++paths[post["path"].get<std::string>()];
        if (post["path"] == "/ok/submit/") {
            submitted += post["body"].get<std::string>();
        }
    }
    EXPECT_EQ(paths["/ok/submit/"], 3);
    EXPECT_EQ(paths["/ok/events"], 4);
    EXPECT_EQ(paths["/ok/session/"], 1);
    EXPECT_EQ(paths["/ok/assert/"], 1);
    EXPECT_NE(submitted.find("<desyncdata>dd</desyncdata>"), std::string::npos);
    // The server error was reported with 0 as its fourth argument, which appears in the report as
    // this word.
    EXPECT_NE(submitted.find("<servererror>connectionfailure</servererror>"), std::string::npos);
    EXPECT_EQ(posts[8]["path"], "/ok/assert/");
    for (const auto& post : posts) {
        const std::string body = post["body"];
        EXPECT_EQ(body.substr(body.size() - 2), "\r\n");
    }
    ASSERT_EQ(results.all.size(), 9u);
    for (const ReportResult& r : results.all) {
        EXPECT_EQ(r.statusCode, 200);
        EXPECT_STREQ(r.response, "stored");
    }
}

TEST_F(ReportService, FailureStatusAndTimeOutReachTheCallback) {
    use("/fail500");
    {
        // The block destroys this manager before use() changes the strings behind its addresses.
        auto manager = std::make_unique<KelvryMgr>(config, environment);
        manager->reportCrash(nullptr, 0, "ctx", "cat");
    }
    ASSERT_EQ(results.all.size(), 1u);
    EXPECT_EQ(results.all[0].statusCode, 500);
    EXPECT_STREQ(results.all[0].response, "broken");

    use("/slow"); // the service takes the post and never answers: the 10 s time-out ends it
    auto manager = std::make_unique<KelvryMgr>(config, environment);
    manager->reportCrash(nullptr, 0, "ctx", "cat");
    // No settle() is needed: reportCrash returns only after the time-out has ended the upload, so
    // the result is already here. A status of -1 means that no status line arrived.
    ASSERT_EQ(results.all.size(), 2u);
    EXPECT_EQ(results.all[1].statusCode, -1);
    EXPECT_EQ(results.all[1].kind, static_cast<int32_t>(ReportKind::kCrash));
    EXPECT_EQ(service.posts().size(), 2u);
}

} // namespace
