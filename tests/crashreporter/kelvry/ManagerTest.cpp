/*
 * Drives the report manager through an in-memory network and checks what it posts, what it writes
 * to local files and which outcomes reach the result callback. The fixture holds the
 * configuration, environment, network and collected results; a test adjusts these first, then
 * builds a manager with make(). Crash reports are expected to finish inside the call, while
 * session and desync reports advance only through update, which settle() repeats until nothing is
 * left. The last tests check the allocator's balance and the measured document size.
 */
#include <gtest/gtest.h>

#include <ucontext.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/allocator/MallocAllocator.h"
#include "crashreporter/kelvry/FakeReportNetwork.h"
#include "crashreporter/kelvry/KelvryMgr.h"
#include "netsdk/platform/netlib.h"
#include "support/TempDir.h"

namespace {

using namespace Vey::Kelvry;
using kelvrytest::FakeNetwork;
using kelvrytest::Outcome;
using kelvrytest::Reply;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A final newline adds no empty entry, so for a file that holds one document per line the size of
// the result is the number of documents.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Stores a copy of each result in arrival order, so tests can check both the number of outcomes
// and their sequence after the manager has returned.
struct Results {
    std::vector<ReportResult> all;
    static void callback(const ReportResult* result, void* userData) {
        static_cast<Results*>(userData)->all.push_back(*result);
    }
};

// The tick source is installed as a plain function with no user data, so the time it returns has
// to live in a global. Tests that use it set the value first.
uint32_t gManualTick = 1000;
uint32_t manualTick() {
    return gManualTick;
}

// The framework builds a new fixture for each test, so counters, posts and results start fresh.
// Managers are locals of the test body and are destroyed before the members they point to.
class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        config.mpAllocator = &allocator;
        config.mpTitleId = "sku1";
        config.mpBuildSignature = "build1";
        config.mbOptIn = 1;
        config.mpResultCallback = Results::callback;
        config.mpResultUserData = &results;
        environment.network = &network;
        // Every entry has a different host, so the posted URL shows which one was picked. The
        // tests expect entry 2 with the default mode and entry 1 with mMode set to 1.
        environment.addresses.reportBase[0] = "http://third.test";
        environment.addresses.reportBase[1] = "http://test.test";
        environment.addresses.reportBase[2] = "https://reports.test/api";
        environment.addresses.telemetry[0] = "http://telemetry-test.test/events";
        environment.addresses.telemetry[1] = "https://telemetry.test/events";
    }
    // Runs after each test so that a manual clock does not carry over into the next one.
    void TearDown() override { NetLibTickSet(nullptr); }

    std::unique_ptr<KelvryMgr> make() { return std::make_unique<KelvryMgr>(config, environment); }

    // Runs the periodic update until the manager is idle with nothing pending (bounded).
    void settle(KelvryMgr& manager) {
        // An idle state alone is not enough, because a queued report may still be waiting for its
        // turn. The bound turns an upload that never ends into a test failure instead of a hang;
        // the failure is not fatal, so the test goes on to its own checks.
        for (int round = 0; round < 10000; ++round) {
            manager.update();
            if (manager.busyState() == ReportKind::kIdle && manager.pendingCount(ReportKind::kCrash) == 0 &&
                manager.pendingCount(ReportKind::kSession) == 0 &&
                manager.pendingCount(ReportKind::kDesync) == 0 &&
                manager.pendingCount(ReportKind::kServerError) == 0 &&
                manager.pendingCount(ReportKind::kAssert) == 0) {
                return;
            }
        }
        ADD_FAILURE() << "manager did not settle";
    }

    vyx::foundation::MallocAllocator allocator;
    KelvryConfig config;
    KelvryEnvironment environment;
    FakeNetwork network;
    Results results;
    vyx::test::TempDir dir;
};

// No update is called here: both the report and its event must be posted before reportCrash
// returns.
TEST_F(Manager, CrashPostsHeadContextAndTailInThreeSends) {
    config.mbSendEvent = 1;
    auto manager = make();
    // The two special characters grow when escaped, so the announced length has to be that of the
    // escaped text: 1002 characters become 1000 + 4 + 5 = 1009.
    const std::string context(1000, 'c');
    manager->reportCrash(nullptr, 0, (context + "<&").c_str(), "cat<1>");
    EXPECT_EQ(manager->busyState(), ReportKind::kIdle);
    ASSERT_EQ(network.posts.size(), 2u);

    const auto& report = network.posts[0];
    EXPECT_EQ(report.url, "https://reports.test/api/submit/");
    EXPECT_EQ(report.timeoutMs, 10000);
    EXPECT_EQ(report.announced, static_cast<int32_t>(report.body.size()));
    EXPECT_EQ(report.bufferSize, report.announced);
    // Counts only the pieces delivered after the post call, so data handed over with the post
    // itself would not show up here.
    EXPECT_EQ(report.sends, 3);
    EXPECT_NE(report.body.find("<categoryid>cat&lt;1&gt;</categoryid>"), std::string::npos);
    EXPECT_NE(report.body.find("<contextdata>" + context + "&lt;&amp;</contextdata></report>\r\n"),
              std::string::npos);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. The event body is checked in the same way.
    EXPECT_EQ(report.body.rfind("<?xml", 0), 0u);

    const auto& event = network.posts[1];
    EXPECT_EQ(event.url, "https://telemetry.test/events");
    EXPECT_EQ(event.headers, "Content-Type: application/json; charset=UTF-8\r\nx-vey-game-id:\"sku1\"\r\n"
                             "x-vey-game-id-type:\"kvsku\"\r\nx-vey-taxv:\"2.0\"\r\nx-vey-env:\"prod\"\r\n");
    EXPECT_EQ(event.body.rfind("{\"taxv\":\"2.0\"", 0), 0u);
    // The category is escaped in the XML report but stays as given in the JSON event, where angle
    // brackets have no special meaning.
    EXPECT_NE(event.body.find("\"catgid\":\"cat<1>\""), std::string::npos);

    ASSERT_EQ(results.all.size(), 2u);
    EXPECT_EQ(results.all[0].isEvent, 0);
    EXPECT_EQ(results.all[0].statusCode, 200);
    EXPECT_STREQ(results.all[0].response, "ok");
    EXPECT_EQ(results.all[0].kind, static_cast<int32_t>(ReportKind::kCrash));
    EXPECT_EQ(results.all[1].isEvent, 1);
}

// Whatever goes wrong, a crash must yield exactly one outcome. A status of -1 stands for no status
// received; a 500 is passed on as it is, although the fake marks that post as failed.
TEST_F(Manager, EveryCrashOutcomeReachesTheCallback) {
    struct Case {
        const char* name;
        Reply reply;
        bool refuseClients;
        bool networkOpen;
        bool startSucceeds;
        // The number of recorded posts. A failed send or a time-out still counts as 1, because the
        // fake records the post before either can happen; without a client there is none.
        size_t posts;
        int32_t status;
    };
    const Case cases[] = {
        {"server error", {Outcome::kStatus, 500, "busy"}, false, true, true, 1, 500},
        {"redirect status", {Outcome::kStatus, 302, ""}, false, true, true, 1, 302},
        {"time-out", {Outcome::kTimeOut, 0, ""}, false, true, true, 1, -1},
        {"failed send", {Outcome::kFailSend, 0, ""}, false, true, true, 1, -1},
        {"no client", {}, true, true, true, 0, -1},
        {"manager started by the upload", {}, false, false, true, 1, 200},
        {"manager does not start", {}, true, false, false, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own network, so counts do not add up across cases. The manager lives
        // in the inner block and is gone before this object is.
        FakeNetwork net;
        net.replies.push_back(c.reply);
        net.refuseClients = c.refuseClients;
        net.open = c.networkOpen;
        net.startSucceeds = c.startSucceeds;
        environment.network = &net;
        results.all.clear();
        {
            auto manager = make();
            manager->reportCrash(nullptr, 0, "ctx", "cat");
            EXPECT_EQ(net.posts.size(), c.posts);
            ASSERT_EQ(results.all.size(), 1u);
            EXPECT_EQ(results.all[0].statusCode, c.status);
            EXPECT_EQ(results.all[0].kind, static_cast<int32_t>(ReportKind::kCrash));
        }
        if (!c.networkOpen) {
            ASSERT_EQ(net.startups.size(), 1u);
            // The service name comes from the title id set in the fixture.
            EXPECT_EQ(net.startups[0], "-delaySEMD -servicename=sku1");
            EXPECT_EQ(net.shutdowns, c.startSucceeds ? 1 : 0); // only a manager the upload started
        }
    }
}

// Eleven sessions are reported at ticks 1100, 1200 and so on up to 2100. The limit that applies
// here allows ten started uploads within 60000 ms.
TEST_F(Manager, RateLimitWithAManualClock) {
    NetLibTickSet(manualTick);
    gManualTick = 1000;
    const std::string local = dir.file("sessions.txt");
    config.mbWriteLocalReport = 1;
    // Without appending, the line count could not show that every report was copied, including the
    // one that was not uploaded.
    config.mbAppendLocalFiles = 1;
    config.mpLocalReportPath = local.c_str();
    auto manager = make();
    for (int i = 0; i < 11; ++i) {
        gManualTick += 100;
        manager->reportSession(0, nullptr, "c");
        settle(*manager);
    }
    EXPECT_EQ(network.posts.size(), 10u);          // the eleventh is not started
    EXPECT_EQ(lines(readFile(local)).size(), 11u); // but it is copied locally
    gManualTick = 1100 + 60000;                    // the oldest is exactly 60000 ms old: still counted
    manager->reportSession(0, nullptr, "c");
    settle(*manager);
    EXPECT_EQ(network.posts.size(), 10u);
    // The upload from tick 1100 is now 60001 ms old and frees one place. The nine from 1200 to
    // 2000 still count, so this post succeeds only if the two refused reports took no place of
    // their own.
    gManualTick = 1100 + 60001;
    manager->reportSession(0, nullptr, "c");
    settle(*manager);
    EXPECT_EQ(network.posts.size(), 11u);
    EXPECT_EQ(network.posts.back().url, "https://reports.test/api/session/");
}

// Eleven sessions meet a queue that holds ten, so exactly one is lost, and the overwrite setting
// decides whether it is the newest or the oldest.
TEST_F(Manager, BusyReportsWaitInBoundedRingsAndTheUpdateSendsThem) {
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "overwrite" : "drop");
        FakeNetwork net;
        // Keeps the first upload running while the sessions are reported; if it finished at once
        // there would be no reason to queue them.
        net.updatesToComplete = 3;
        environment.network = &net;
        config.mbOverwriteOldestPending = overwrite ? 1 : 0;
        // Eleven uploads are expected in a short time, so the limit is raised to keep it from
        // hiding the queue's own behaviour.
        config.mnMaxUploadsPerMinute = 100;
        auto manager = make();
        manager->reportDesync("cat", "id", "data", 4);
        EXPECT_EQ(manager->busyState(), ReportKind::kDesync);
        for (int i = 0; i < 11; ++i) {
            manager->reportSession(0, nullptr, ("session " + std::to_string(i)).c_str());
        }
        EXPECT_EQ(manager->pendingCount(ReportKind::kSession), 10);
        EXPECT_EQ(net.posts.size(), 1u);
        settle(*manager);
        // One desync report plus the ten queued sessions.
        ASSERT_EQ(net.posts.size(), 11u);
        EXPECT_EQ(net.posts[0].url, "https://reports.test/api/submit/");
        EXPECT_NE(net.posts[0].body.find("<desyncdata>data</desyncdata>"), std::string::npos);
        // Dropping keeps sessions 0..9; overwriting keeps 1..10.
        const int first = overwrite ? 1 : 0;
        for (int i = 0; i < 10; ++i) {
            EXPECT_NE(net.posts[1 + i].body.find("<contextdata>session " + std::to_string(first + i) +
                                                 "</contextdata>"),
                      std::string::npos)
                << i;
        }
    }
}

// Reports a second crash from the result callback of the first, while the manager is still inside
// its upload. The nested call must not start another post; it leaves its report in the queue for a
// later update.
TEST_F(Manager, CrashInsideAnUploadIsQueuedAndSentLater) {
    struct Reentry {
        KelvryMgr* manager = nullptr;
        int calls = 0;
        static void callback(const ReportResult*, void* data) {
            auto* self = static_cast<Reentry*>(data);
            // Only the first outcome triggers a new crash. Without the counter, the outcome of the
            // second would report a third, and so on.
            if (self->calls++ == 0) {
                self->manager->reportCrash(nullptr, 0, "second", "cat2");
            }
        }
    } reentry;
    config.mpResultCallback = Reentry::callback;
    config.mpResultUserData = &reentry;
    auto manager = make();
    // Has to be set before the first report, since the callback uses the pointer during that call.
    reentry.manager = manager.get();
    manager->reportCrash(nullptr, 0, "first", "cat1");
    EXPECT_EQ(network.posts.size(), 1u);
    EXPECT_EQ(manager->pendingCount(ReportKind::kCrash), 1);
    settle(*manager);
    ASSERT_EQ(network.posts.size(), 2u);
    EXPECT_NE(network.posts[1].body.find("<contextdata>second</contextdata>"), std::string::npos);
    EXPECT_EQ(reentry.calls, 2);
}

TEST_F(Manager, SizeLimitDropsTheAttachmentAndLaterTheScreenshot) {
    config.mbUpload = 0;
    config.mbWriteLocalReport = 1;
    const std::string local = dir.file("report.txt");
    config.mpLocalReportPath = local.c_str();
    auto manager = make();

    // The attachment alone is too large for a report. The report is still written, with an empty
    // dump, and the manager clears the setting in its configuration.
    std::vector<char> big(700000, 'x');
    manager->reportCrash(nullptr, 0, "ctx", nullptr, big.data(), static_cast<int32_t>(big.size()), "cat");
    EXPECT_EQ(manager->config().mbIncludeMemoryDump, 0);
    EXPECT_NE(readFile(local).find("<memdump></memdump>"), std::string::npos);
    // Three bytes would fit easily, so an empty dump here can only come from the setting cleared
    // by the previous report.
    manager->reportCrash(nullptr, 0, "ctx", nullptr, "Man", 3, "cat");
    EXPECT_NE(readFile(local).find("<memdump></memdump>"), std::string::npos); // stays dropped

    // A report that does not fit at any sampling level goes out without its screenshot, and the
    // screenshot stays off for later reports.
    std::vector<uint8_t> pixels(64 * 64 * 4, 128);
    ScreenshotImage image;
    image.width = 64;
    image.height = 64;
    // One row is 64 pixels of 4 bytes, that is 256 bytes with no padding.
    image.rowPitch = 256;
    image.bytesPerPixel = 4;
    image.format = PixelFormat::kRgbFirst;
    image.pixels = pixels.data();
    const std::string huge(600000, 'h');
    manager->reportCrash(nullptr, 0, huge.c_str(), &image, "cat");
    EXPECT_EQ(manager->config().mbIncludeScreenshot, 0);
    // This report is small enough to carry the image, so the empty element below shows that the
    // earlier decision persists.
    manager->reportCrash(nullptr, 0, "small", &image, "cat");
    EXPECT_NE(readFile(local).find("<screenshot></screenshot>"), std::string::npos);
}

TEST_F(Manager, ScreenshotFromACallersImage) {
    config.mbUpload = 0;
    config.mbWriteLocalReport = 1;
    config.mnScreenshotLevel = 1;
    const std::string local = dir.file("report.txt");
    config.mpLocalReportPath = local.c_str();
    auto manager = make();
    std::vector<uint8_t> pixels(64 * 64 * 4, 99);
    ScreenshotImage image;
    image.width = 64;
    image.height = 64;
    image.rowPitch = 256;
    image.bytesPerPixel = 4;
    image.format = PixelFormat::kRgbFirst;
    image.pixels = pixels.data();
    manager->reportCrash(nullptr, 0, "ctx", &image, "cat");
    const std::string text = readFile(local);
    // The first three bytes FF D8 FF split into the six-bit values 63, 61, 35 and 63, which are
    // written as "/9j/".
    EXPECT_NE(text.find("<screenshot>/9j/"), std::string::npos); // Base64 of the JPEG start marker
    EXPECT_FALSE(manager->hasCaptured());                        // the caller's image is used as it is
}

// Works in two phases: one manager writes reports and events to files without uploading, then
// another posts those files line by line. The second has writing turned off, so the replay cannot
// add lines to the files it reads.
TEST_F(Manager, LocalCopiesAndTheirReplay) {
    const std::string reports = dir.file("reports.txt");
    const std::string events = dir.file("events.txt");
    config.mbUpload = 0;
    config.mbWriteLocalReport = 1;
    config.mbWriteLocalEvent = 1;
    config.mbAppendLocalFiles = 1;
    config.mpLocalReportPath = reports.c_str();
    config.mpLocalEventPath = events.c_str();
    {
        auto manager = make();
        manager->reportDesync("c", "i", "d", 1);
        manager->reportSession(1, nullptr, "ctx");
        manager->reportServerError("c", "n", "t", 0, "ctx", nullptr);
    }
    // Each of the three calls leaves one line in each file, and the replay depends on that layout.
    ASSERT_EQ(lines(readFile(reports)).size(), 3u);
    ASSERT_EQ(lines(readFile(events)).size(), 3u);

    config.mbUpload = 1;
    config.mbWriteLocalReport = 0;
    config.mbWriteLocalEvent = 0;
    auto manager = make();
    manager->sendReportFile(reports.c_str());
    // The call only starts the replay; the posts follow during update.
    EXPECT_EQ(manager->busyState(), ReportKind::kReportFile);
    // A replay asked for while another runs is ignored and not queued, which is why exactly three
    // posts exist after settling.
    manager->sendEventFile(events.c_str()); // busy: nothing
    settle(*manager);
    ASSERT_EQ(network.posts.size(), 3u);
    EXPECT_EQ(network.posts[0].url, "https://reports.test/api/submit/");
    EXPECT_EQ(network.posts[1].url, "https://reports.test/api/session/");
    // Each line goes to the path of its own kind: the session line to session, the desync and
    // server error lines to submit.
    EXPECT_EQ(network.posts[2].url, "https://reports.test/api/submit/");
    // The replay sends the line with its newline, which lines() has removed and which is therefore
    // added back for the comparison.
    EXPECT_EQ(network.posts[1].body, lines(readFile(reports))[1] + "\n");
    ASSERT_EQ(results.all.size(), 3u); // one outcome per replayed document
    for (const ReportResult& r : results.all) {
        EXPECT_EQ(r.kind, static_cast<int32_t>(ReportKind::kReportFile));
        EXPECT_EQ(r.isEvent, 0);
    }

    // The same call takes effect now that the manager is idle.
    manager->sendEventFile(events.c_str());
    settle(*manager);
    ASSERT_EQ(network.posts.size(), 6u);
    EXPECT_EQ(network.posts[3].url, "https://telemetry.test/events");
    EXPECT_NE(network.posts[3].headers.find("x-vey-env:\"prod\""), std::string::npos);
    EXPECT_EQ(results.all.back().isEvent, 1);

    results.all.clear();
    // A file that cannot be read still gives one outcome, so a caller waiting for the callback is
    // not left without an answer.
    manager->sendReportFile(dir.file("missing.txt").c_str());
    settle(*manager);
    ASSERT_EQ(results.all.size(), 1u);
    EXPECT_EQ(results.all[0].statusCode, -1);
}

// Three managers share one network and one result list, so the counts run on: no posts after the
// first, one after the second, three after the last.
TEST_F(Manager, AssertsFollowTheModeAndPostToTheAssertPath) {
    {
        auto manager = make(); // production, asserts not reported
        manager->reportAssert("cat", "x", "m", "f", "file.cpp", 3);
        EXPECT_TRUE(network.posts.empty());
    }
    config.mMode = 1;
    {
        auto manager = make();
        // Without a category, the file and line form one, here "file.cpp:7". The condition is sent
        // in Base64, so its "<" needs no escaping: the five bytes of "a < b" become eight
        // characters, the last one padding.
        manager->reportAssert(nullptr, "a < b", nullptr, "fn", "file.cpp", 7);
        ASSERT_EQ(network.posts.size(), 1u);
        EXPECT_EQ(network.posts[0].url, "http://test.test/assert/");
        EXPECT_EQ(network.posts[0].timeoutMs, 25000);
        EXPECT_NE(
            network.posts[0].body.find("<categoryid>file.cpp:7</categoryid><condition>YSA8IGI=</condition>"),
            std::string::npos);
        EXPECT_NE(network.posts[0].body.find("<stack> 0x"), std::string::npos); // the caller's own stack
        // In this mode the assert is posted before the call returns, so the manager is idle again
        // without any update.
        EXPECT_EQ(manager->busyState(), ReportKind::kIdle);
        ASSERT_EQ(results.all.size(), 1u);
        EXPECT_EQ(results.all[0].kind, static_cast<int32_t>(ReportKind::kAssert));
    }
    // With this setting reportAssert only starts the upload. The delay of two updates keeps it
    // busy long enough for the second assert to be queued.
    config.mbAsyncAssertUpload = 1;
    network.updatesToComplete = 2;
    auto manager = make();
    manager->reportAssert("c", "x", "m", "f", "file.cpp", 1);
    EXPECT_EQ(manager->busyState(), ReportKind::kAssert);
    manager->reportAssert("c2", "x", "m", "f", "file.cpp", 2); // busy: its document waits
    EXPECT_EQ(manager->pendingCount(ReportKind::kAssert), 1);
    settle(*manager);
    ASSERT_EQ(network.posts.size(), 3u);
    EXPECT_NE(network.posts[2].body.find("<categoryid>c2</categoryid>"), std::string::npos);
    EXPECT_EQ(results.all.size(), 3u);
}

// Unlike a crash, a desync report does not start a closed network. It still produces an outcome
// for the report and another for the event, each without a post.
TEST_F(Manager, AsynchronousKindsWithoutAConnectionManager) {
    network.open = false;
    config.mbSendEvent = 1;
    auto manager = make();
    manager->reportDesync("cat", "id", "data", 1);
    settle(*manager);
    EXPECT_TRUE(network.posts.empty());
    EXPECT_TRUE(network.startups.empty());
    ASSERT_EQ(results.all.size(), 2u); // report and event: neither could be posted
    EXPECT_EQ(results.all[0].statusCode, -1);
    EXPECT_EQ(results.all[1].isEvent, 1);
}

TEST_F(Manager, AsynchronousKindsPostReportAndEvent) {
    config.mbSendEvent = 1;
    network.updatesToComplete = 2;
    // Replies are taken in posting order, so 201 belongs to the report and 503 to the event.
    // Different values show that the two outcomes are not mixed up.
    network.replies = {Reply{Outcome::kStatus, 201, "made"}, Reply{Outcome::kStatus, 503, "later"}};
    auto manager = make();
    const ServerInfo info{"game", "eu-1"};
    manager->reportSession(2, &info, "ctx");
    EXPECT_EQ(manager->busyState(), ReportKind::kSession);
    settle(*manager);
    ASSERT_EQ(network.posts.size(), 2u);
    EXPECT_EQ(network.posts[0].url, "https://reports.test/api/session/");
    EXPECT_EQ(network.posts[0].timeoutMs, 25000);
    EXPECT_NE(network.posts[0].body.find("<contextdata>ctx</contextdata><servertype>game</servertype>"),
              std::string::npos);
    // Session type 2 is the one that appears as "login" in the event.
    EXPECT_NE(network.posts[1].body.find("\"en\":\"login\""), std::string::npos);
    ASSERT_EQ(results.all.size(), 2u);
    EXPECT_EQ(results.all[0].statusCode, 201);
    EXPECT_STREQ(results.all[0].response, "made");
    EXPECT_EQ(results.all[1].statusCode, 503);
    EXPECT_EQ(results.all[1].kind, static_cast<int32_t>(ReportKind::kSession));
}

// Each call here is ignored for its own reason: a disabled kind, session types outside 0 to 2, a
// server error type of 2, and a null assert. An ignored call produces no outcome either, not even
// a failed one.
TEST_F(Manager, CallsWithoutEffect) {
    config.mbDesyncEnabled = 0;
    config.mbUpload = 1;
    auto manager = make();
    manager->reportDesync("c", "i", "d", 1);
    manager->reportSession(3, nullptr, "c");
    manager->reportSession(-1, nullptr, "c");
    manager->reportServerError("c", "n", "t", 2, "c", nullptr);
    // The cast selects the overload that takes the assert data by pointer.
    manager->reportAssert(static_cast<AssertData*>(nullptr));
    settle(*manager);
    EXPECT_TRUE(network.posts.empty());
    EXPECT_TRUE(results.all.empty());
}

// The session id and the event sequence belong to the process, not to a manager. The second
// manager sees another hardware address, yet the current id stays as it was.
TEST_F(Manager, SessionIdIsSharedAndSequenceContinues) {
    auto first = make();
    const std::string id = CurrentSessionId();
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    network.mac = "ffffffffffff";
    auto second = make();
    EXPECT_EQ(std::string(CurrentSessionId()), id);
    // The id takes 24 characters plus a terminator, so 32 bytes are enough.
    char fresh[32] = {};
    second->createSessionId(fresh);
    EXPECT_EQ(std::strlen(fresh), 24u);

    config.mbUpload = 0;
    const std::string local = dir.file("seq.txt");
    config.mbWriteLocalEvent = 1;
    config.mbAppendLocalFiles = 1;
    config.mpLocalEventPath = local.c_str();
    auto a = make();
    auto b = make();
    // Returns the number the next event will carry without using it up: if it gives 5, the two
    // events below carry 5 and 6, and the later call gives 7. Events written by different managers
    // draw from the same sequence.
    const int32_t before = NextSequenceNumber();
    a->reportSession(0, nullptr, nullptr);
    b->reportSession(0, nullptr, nullptr);
    EXPECT_EQ(NextSequenceNumber(), before + 2);
    const auto written = lines(readFile(local));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(written[0].find("\"s\":\"" + std::to_string(before) + "\""), std::string::npos);
    EXPECT_NE(written[1].find("\"s\":\"" + std::to_string(before + 1) + "\""), std::string::npos);
    EXPECT_NE(written[0].find("\"sid\":\"" + id + "\""), std::string::npos);
}

TEST_F(Manager, CrashStackIsWalkedFromTheFaultContext) {
    config.mbUpload = 0;
    config.mbWriteLocalReport = 1;
    const std::string local = dir.file("crash.txt");
    config.mpLocalReportPath = local.c_str();
    auto manager = make();
    ucontext_t context;
    // Fills the context with the registers of the running thread, which gives the stack walk a
    // real starting point without an actual fault.
    ASSERT_EQ(getcontext(&context), 0);
    // With no category given, an address takes its place, which the last check looks for.
    manager->reportCrash(&context, 0, "ctx", nullptr);
    const std::string text = readFile(local);
    const size_t stack = text.find("<stack> 0x");
    const size_t absolute = text.find("<absolutestack> 0x");
    ASSERT_NE(stack, std::string::npos) << text;
    ASSERT_NE(absolute, std::string::npos);
    // Relative addresses are smaller than the absolute ones they come from.
    const unsigned long long relativeFirst = std::stoull(text.substr(stack + 10, 16), nullptr, 16);
    const unsigned long long absoluteFirst = std::stoull(text.substr(absolute + 18, 16), nullptr, 16);
    EXPECT_LT(relativeFirst, absoluteFirst);
    EXPECT_NE(text.find("<categoryid> 0x"), std::string::npos);
}

} // namespace

namespace {

// Records the names of the blocks it hands out and how many are still live.
class NamingAllocator : public Vey::Allocator::ICoreAllocator {
public:
    void* Alloc(uint64_t size, const char* name, uint32_t, uint32_t, uint32_t) override {
        // Forwards to the shorter form, so both kinds of request are recorded and counted in one
        // place.
        return Alloc(size, name, 0);
    }
    void* Alloc(uint64_t size, const char* name, uint32_t) override {
        // A null name is stored as an empty string, since building a std::string from null is
        // undefined.
        names.insert(name != nullptr ? name : "");
        ++live;
        return ::operator new(size);
    }
    void Free(void* block, uint64_t) override {
        --live;
        ::operator delete(block);
    }
    std::set<std::string> names;
    int live = 0;
};

// Destroys a manager in the middle of its work and expects every block back. No update is called,
// so the desync upload is still running and the two later reports are still queued at that point.
TEST_F(Manager, EveryBlockComesFromTheConfiguredAllocatorAndGoesBack) {
    NamingAllocator naming;
    config.mpAllocator = &naming;
    // Asserts are not reported in the default mode, so without this the assert call would queue
    // nothing.
    config.mMode = 1;
    config.mbAsyncAssertUpload = 1;
    network.updatesToComplete = 5;
    {
        auto manager = make();
        manager->reportCrash(nullptr, 0, "ctx", "cat");
        manager->reportDesync("c", "i", "d", 1);                  // left running
        manager->reportAssert("c", "x", "m", "f", "file.cpp", 1); // busy: queued
        manager->reportSession(0, nullptr, "ctx");                // busy: queued
    } // destroyed with an upload running and reports waiting
    EXPECT_EQ(naming.live, 0);
    // The names are kept in a set, so a count of 1 means that the name was used at least once, not
    // that there was a single block.
    for (const char* name :
         {"Vey::Kelvry::ReportMutex", "Vey::Kelvry::CrashReportUploader", "Vey::Kelvry::DesyncReportUploader",
          "Vey::Kelvry::PostDataBuffer", "Vey::Kelvry::SkellPostDataBuffer", "Vey::Kelvry::RawBuffer"}) {
        EXPECT_EQ(naming.names.count(name), 1u) << name;
    }
}

// Compares two ways of producing the same report: a writer that only measures, run without the
// context text, and one that fills a buffer with the text included. The sizes must agree once the
// context length is added, because a length announced ahead of the body relies on that sum.
TEST_F(Manager, MeasuredSizeIsTheDocumentPlusTheContext) {
    config.mbUpload = 0;
    auto manager = make();
    CrashReportGenerator generator;
    CrashData crash;
    crash.titleId = "t";
    crash.buildSignature = "b";
    // The letter needs no escaping, so the context length is exactly 2000.
    const std::string context(2000, 'z');
    crash.contextData = context.c_str();
    ReportMemoryStatsWriter stats;
    ASSERT_TRUE(generator.writeReport(stats, crash, manager->config(), false));
    // Has to hold the whole document, of which the context alone takes 2000 bytes.
    std::string buffer(8192, '\0');
    ReportMemoryWriter inlineWriter(buffer.data(), static_cast<int32_t>(buffer.size()));
    ASSERT_TRUE(generator.writeReport(inlineWriter, crash, manager->config(), true));
    EXPECT_EQ(stats.size() + generator.contextLength(crash), inlineWriter.size());
    EXPECT_EQ(generator.contextLength(crash), 2000);
}

} // namespace
