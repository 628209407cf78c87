/*
 * Drives the background service's gRPC client against a StandIn that records each call it receives
 * and, on command, sends notifications back. Client callbacks go to a queue that the test thread
 * runs while it waits, so a test sends something and then ticks until the effect shows. The
 * fixtures stack up: BgsClient makes a bare client, BgsWithTracker puts a status tracker on top of
 * it, and BgsToStreams serves the tracker's states through a real gRPC server. Whatever sits
 * higher refers to what lies below, so each TearDown takes down its own layer before calling the
 * one beneath.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "StandIn.h"
#include "connect/bgs/BackgroundServiceClient.h"
#include "connect/bgs/IpcPayloads.h"
#include "connect/offers/BigStoreIdMapper.h"
#include "connect/server/PortavoServer.h"
#include "connect/status/ContentStatusTracker.h"
#include "connect/status/StatusRequests.h"
#include "content_control_service.grpc.pb.h"
#include "messages.pb.h"
#include "support/RecordingLogger.h"
#include "support/RecordingTelemetry.h"
#include "support/ServiceTestProcess.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using vyx::apps::BackgroundServiceClient;
using vyx::apps::BigStoreIdMapper;
using vyx::apps::ContentStatusTracker;
using vyx::test::ServiceTestProcess;
using vyxtest::StandIn;
namespace content = vyx::domain::messages::content;
namespace download = vyx::domain::messages::download;

// Goes before the short message name in a payload's type URL. The tests add it to build expected
// URLs and cut it off to get the bare name back.
constexpr const char* kPrefix = "type.googleapis.com/vyx.services.ipc.";

// The empty second argument means no extra work per tick. BgsToStreams passes its server pumping
// in that place.
bool waitUntil(const std::function<bool()>& done, int ms = 60000) {
    return ServiceTestProcess::tickUntil(done, {}, ms);
}

class BgsClient : public ::testing::Test {
protected:
    void SetUp() override {
        // Writing to a connection whose other end is gone raises SIGPIPE, which by default ends
        // the process. These tests kill the peer or have none, so the signal is ignored.
        std::signal(SIGPIPE, SIG_IGN);
        ServiceTestProcess::instance();
        // The restart test counts lines logged at Debug, so that level has to be on.
        logger.setLevel(vyx::ILogger::Debug);
    }
    void TearDown() override {
        // Run what the clients left on the callback queue.
        ServiceTestProcess::runKernelItems();
    }
    // The platform becomes the tail of the client name: "microsoft" gives "Portavo.exe.microsoft".
    // The queue handed over is the one runKernelItems() works off, which is why callbacks run on
    // the test thread.
    std::unique_ptr<BackgroundServiceClient> makeClient(int port, const std::string& platform = "microsoft") {
        return std::make_unique<BackgroundServiceClient>(port, platform, vyxtest::testCredentials(),
                                                         ServiceTestProcess::kernelQueue());
    }
    // Distinct notification types subscribed (a stream that fails while the channel settles is made
    // again, so the same type may be recorded twice).
    static size_t subscriptionsOf(const StandIn& standIn) {
        std::set<std::string> types;
        for (const auto& entry : standIn.recordsOf("subscribe")) {
            types.insert(entry["typeUrl"].get<std::string>());
        }
        return types.size();
    }

    // Base members are destroyed after those of a derived fixture, so the logger and the directory
    // outlast a client or tracker held there.
    vyx::test::RecordingLogger logger;
    vyx::test::RecordingTelemetry telemetry;
    vyx::test::TempDir dir;
};

TEST_F(BgsClient, SubscribesSendsAndDeliversOnTheCallbackQueue) {
    StandIn standIn(dir.file("record.jsonl"));
    ASSERT_GT(standIn.port(), 0);
    auto client = makeClient(standIn.port());
    ASSERT_TRUE(client->waitForConnection(30000));
    // The wait is for four distinct types, not four records, so a repeated subscription cannot end
    // it early.
    ASSERT_TRUE(waitUntil([&] { return subscriptionsOf(standIn) == 4; }));
    std::vector<std::string> types;
    for (const auto& entry : standIn.recordsOf("subscribe")) {
        EXPECT_EQ(entry["clientName"], "Portavo.exe.microsoft");
        types.push_back(entry["typeUrl"]);
    }
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{std::string(kPrefix) + "DownloadProgressNotif",
                                               std::string(kPrefix) + "DownloadSizeNotif",
                                               std::string(kPrefix) + "InstallErrorOccurredNotif",
                                               std::string(kPrefix) + "InstallUpdatedNotif"}));

    // The four subscriptions took ids 1 to 4, and more if a stream was made again while the channel
    // settled.
    std::atomic<int> delivered{0};
    // Compared inside the callbacks to show that they run on the thread that ticks the queue and
    // not on one of gRPC's own.
    const std::thread::id testThread = std::this_thread::get_id();
    const auto sent = client->sendInstallGame("code", "id-token", "user", "slug-a", [&](bool ok) {
        EXPECT_EQ(std::this_thread::get_id(), testThread);
        // A success adds 1 and a failure 100, so a wait for exactly 1 cannot be met by a failed
        // send.
        delivered += ok ? 1 : 100;
    });
    EXPECT_GE(sent.requestId, 5u);
    EXPECT_EQ(sent.error, 0);
    (void)client->sendLaunchGame("code", "id-token", "user", "offer-a");
    (void)client->sendLaunchClient("code", "id-token", "user");
    // The two launch calls pass no callback, so their records are the sign that they arrived. The
    // install call has to be both recorded and completed.
    ASSERT_TRUE(waitUntil([&] { return delivered == 1 && standIn.recordsOf("request").size() == 3; }));
    // Calls in flight together may reach the service in any order.
    std::map<std::string, nlohmann::json> requests;
    for (const auto& entry : standIn.recordsOf("request")) {
        // Keyed by short name: the URL "type.googleapis.com/vyx.services.ipc.InstallGameReq" is
        // stored under "InstallGameReq".
        requests[entry["typeUrl"].get<std::string>().substr(std::string(kPrefix).size())] = entry;
    }
    // Three records and three keys together mean that each request type came once. It also stops
    // the test before operator[] could add empty entries for missing names.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests["InstallGameReq"]["message"]["gameSlug"], "slug-a");
    EXPECT_EQ(requests["InstallGameReq"]["message"]["userInfo"]["authCode"], "code");
    EXPECT_EQ(requests["InstallGameReq"]["message"]["userInfo"]["corvixId"], "user");
    // The subscriptions carry the client name, as checked above, while a plain request goes out
    // without that metadata key.
    EXPECT_FALSE(requests["InstallGameReq"]["metadata"].contains("client-name"));
    EXPECT_EQ(requests["LaunchGameReq"]["message"]["offerId"], "offer-a");
    EXPECT_EQ(requests["LaunchClientReq"]["message"]["userInfo"]["idToken"], "id-token");

    // The full status, three entries in order, once, on the callback queue.
    ASSERT_TRUE(standIn.sendAndSync(
        {{"cmd", "status"},
         {"installInfos",
          {{{"slug", "a"}, {"offerId", "A"}, {"detailedState", {{"installStatus", "Installed"}}}},
           {{"slug", "b"}, {"offerId", "B"}},
           {{"slug", "c"}, {"detailedState", {{"installStatus", 6}, {"installPhase", "Finalize"}}}}}}}));
    std::vector<content::InstallStatus> statuses;
    (void)client->installStatusListeners.addListener([&](const content::InstallStatus& s) {
        EXPECT_EQ(std::this_thread::get_id(), testThread);
        statuses.push_back(s);
    });
    (void)client->requestInstallStatusInfo();
    ASSERT_TRUE(waitUntil([&] { return statuses.size() == 1; }));
    ASSERT_EQ(statuses[0].installInfos.size(), 3u);
    // The three entries cover three ways to give a status. "Installed" is sent by name and reads
    // as 5, entry b has no detailedState and reads as 0, and entry c sends the number 6 directly,
    // with the phase "Finalize" read as 128.
    EXPECT_EQ(statuses[0].installInfos[0].installStatus, 5);
    EXPECT_EQ(statuses[0].installInfos[1].slug, "b");
    EXPECT_EQ(statuses[0].installInfos[1].installStatus, 0);
    EXPECT_EQ(statuses[0].installInfos[2].installStatus, 6);
    EXPECT_EQ(statuses[0].installInfos[2].installPhase, 128);

    // Notifications: a payload that does not parse and one under another prefix are dropped; the
    // good ones around them arrive in order.
    std::vector<content::InstallErrorOccurred> errors;
    (void)client->installErrorListeners.addListener(
        [&](const content::InstallErrorOccurred& e) { errors.push_back(e); });
    ASSERT_TRUE(standIn.send({{"cmd", "push"},
                              {"type", "InstallErrorOccurredNotif"},
                              {"message", {{"slug", "first"}, {"errorCode", 7}}}}));
    // The type URL is a good one here, so the body alone is the reason for the drop.
    ASSERT_TRUE(standIn.send({{"cmd", "raw"},
                              {"type", "InstallErrorOccurredNotif"},
                              {"typeUrl", std::string(kPrefix) + "InstallErrorOccurredNotif"},
                              {"hex", "0aff"}}));
    // Here the message name after the slash is right and the part before it is not, so matching on
    // the name alone would let this one through.
    ASSERT_TRUE(standIn.send({{"cmd", "raw"},
                              {"type", "InstallErrorOccurredNotif"},
                              {"typeUrl", "example.com/vyx.services.ipc.InstallErrorOccurredNotif"},
                              {"hex", "1205"}}));
    // Sent last, it also serves as a marker: notifications keep their order, so once it has
    // arrived the two before it have been dealt with.
    ASSERT_TRUE(standIn.send(
        {{"cmd", "push"}, {"type", "InstallErrorOccurredNotif"}, {"message", {{"slug", "second"}}}}));
    // A wrongly delivered payload could also bring the count to two. The extra queue run and the
    // checks of size and slugs below catch that.
    ASSERT_TRUE(waitUntil([&] { return errors.size() >= 2; }));
    ServiceTestProcess::runKernelItems();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].slug, "first");
    EXPECT_EQ(errors[0].errorCode, 7u);
    EXPECT_EQ(errors[1].slug, "second");
    // Two notifications were dropped, yet one warning begins this way, so the two kinds of drop
    // are not logged alike.
    EXPECT_EQ(logger.countStartingWith(vyx::ILogger::Warn, "Ignoring a `"), 1u);
}

TEST_F(BgsClient, UnreachableServiceLogsEachFailedSend) {
    // Nothing is expected to listen on the free port, and the empty platform gives the bare name
    // checked at the end.
    auto client = makeClient(vyxtest::freePort(), "");
    EXPECT_FALSE(client->waitForConnection(300));
    std::atomic<int> failed{0};
    // The weights are turned round from the test above: here a failure adds 1 and an unexpected
    // success 100.
    const auto sent = client->sendLaunchClient("c", "i", "u", [&](bool ok) { failed += ok ? 100 : 1; });
    ASSERT_TRUE(waitUntil([&] { return failed == 1; }));
    // The id returned by the send appears in the log line, which ties the error to this very call.
    // A second log of the same failure would make the count 2.
    EXPECT_EQ(1u,
              logger.count("Error sending message `type.googleapis.com/vyx.services.ipc.LaunchClientReq`. "
                           "Request ID: " +
                           std::to_string(sent.requestId)));
    EXPECT_EQ(BackgroundServiceClient::clientNameFor(""), "Portavo.exe.");
}

// Work the client left on the callback queue may run after it is gone: what needs the client is
// dropped, a sender's completion still runs.
TEST_F(BgsClient, WorkLeftOnTheQueueOutlivesTheClientSafely) {
    // With no service on this port the send below must fail, and its callback is told so.
    auto client = makeClient(vyxtest::freePort());
    int notified = 0;
    (void)client->downloadProgressListeners.addListener(
        [&](const download::DownloadProgressUpdate&) { ++notified; });
    std::atomic<int> completions{0};
    (void)client->sendLaunchClient("c", "i", "u", [&](bool ok) { completions += ok ? 100 : 1; });
    vyx::services::ipc::DownloadProgressNotif progress;
    progress.set_slug("a");
    vyx::services::ipc::StreamMessage message;
    vyx::services::ipc::packPayload(progress, *message.mutable_streamdata());
    // Handing the message straight to the client puts listener work on the queue without any
    // service running.
    client->dispatchStreamMessage(message);
    // The client has to go before the queue is run, or the listener would be called and notified
    // would be 1. No wait follows, so the failed send's completion must be on the queue by the
    // time reset() returns.
    client.reset();
    ServiceTestProcess::runKernelItems();
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(completions, 1);
}

// Adds a tracker and the offer index. The index is static and would carry over into later tests,
// so TearDown clears it.
class BgsWithTracker : public BgsClient {
protected:
    void SetUp() override {
        BgsClient::SetUp();
        ASSERT_TRUE(BigStoreIdMapper::indexDocument(R"({"offers":[
            {"pallackId":"A","microsoftId":"MA","gameSlug":"a"},
            {"pallackId":"B","microsoftId":"MB","gameSlug":"b"}]})"));
    }
    void TearDown() override {
        // The tracker was built on a reference to the client, so it goes first. The base TearDown
        // then runs what both left on the queue, while the offer index is still filled.
        tracker.reset();
        client.reset();
        BgsClient::TearDown();
        BigStoreIdMapper::clear();
    }
    // Builds the client and the tracker but does not call tracker->start(). The tests do that
    // themselves after startBackgroundService().
    void startTracker(int port) {
        client = makeClient(port);
        (void)client->connectionListeners.addListener(
            [this](bool connected) { connections.push_back(connected); });
        tracker = std::make_unique<ContentStatusTracker>(*client);
    }
    // The offer id is the same "O" for any slug. The tests still find the new state under the
    // slug, so the slug decides which entry changes.
    bool pushUpdate(const StandIn& standIn, const std::string& slug, const std::string& status) {
        return standIn.send(
            {{"cmd", "push"},
             {"type", "InstallUpdatedNotif"},
             {"message",
              {{"installInfos",
                {{{"slug", slug}, {"offerId", "O"}, {"detailedState", {{"installStatus", status}}}}}}}}});
    }
    std::unique_ptr<BackgroundServiceClient> client;
    std::unique_ptr<ContentStatusTracker> tracker;
    // Holds connection changes in the order reported, with the latest at the back. It is empty
    // until the first report, so the waits check empty() before back().
    std::vector<bool> connections;
};

TEST_F(BgsWithTracker, RestartedServiceGetsItsSubscriptionsBackAndStatusesResume) {
    auto standIn = std::make_unique<StandIn>(dir.file("first.jsonl"));
    ASSERT_GT(standIn->port(), 0);
    const int port = standIn->port();
    startTracker(port);
    // The start waits one second for a running service; a loaded machine may take longer to connect.
    ASSERT_TRUE(client->waitForConnection(60000));
    // A start callback that returns 2 makes this call fail in StartFailureIsLoggedWithItsText.
    // True here therefore means the running service was found without it.
    ASSERT_TRUE(vyx::apps::startBackgroundService(*client, [] { return 2; }));
    tracker->start();
    ASSERT_TRUE(waitUntil([&] { return subscriptionsOf(*standIn) == 4; }));
    // The answer to the full-status request of the start comes first: it would reset the state.
    ASSERT_TRUE(waitUntil([&] { return tracker->at("a").state() == vyx::connect::STATE_NOT_INSTALLED; }));
    ASSERT_TRUE(pushUpdate(*standIn, "a", "Active"));
    ASSERT_TRUE(waitUntil([&] { return tracker->at("a").state() == vyx::connect::STATE_INSTALL_ACTIVE; }));
    // The watch reports changes only: let it see the ready channel first.
    ASSERT_TRUE(waitUntil([&] { return !connections.empty() && connections.back(); }));

    // A stream that failed while the channel settled was made again: count the deaths from here.
    ASSERT_TRUE(waitUntil([&] { return client->grpcClient().liveSubscriptions() == 4; }));
    // Earlier failed streams may have logged such lines too, so only the growth counts. With 1
    // line before the kill, at least 5 are needed after it.
    const size_t diedBefore = logger.countStartingWith(vyx::ILogger::Debug, "Subscription to `");
    standIn->kill();
    ASSERT_TRUE(waitUntil([&] { return client->grpcClient().liveSubscriptions() == 0; }));
    ASSERT_TRUE(waitUntil([&] { return !connections.empty() && !connections.back(); }));
    // At least four, one for each live stream. Attempts made while the service is down may add
    // more.
    EXPECT_GE(logger.countStartingWith(vyx::ILogger::Debug, "Subscription to `") - diedBefore, 4u);

    // A fresh record file makes the count below start from zero, so it shows subscriptions made
    // after the restart.
    standIn = std::make_unique<StandIn>(dir.file("second.jsonl"), static_cast<uint16_t>(port));
    ASSERT_EQ(standIn->port(), port);
    ASSERT_TRUE(waitUntil([&] { return subscriptionsOf(*standIn) == 4; }));
    for (const auto& entry : standIn->recordsOf("subscribe")) {
        EXPECT_EQ(entry["clientName"], "Portavo.exe.microsoft");
    }
    EXPECT_TRUE(waitUntil([&] { return !connections.empty() && connections.back(); }));
    ASSERT_TRUE(pushUpdate(*standIn, "a", "Installed"));
    ASSERT_TRUE(waitUntil([&] { return tracker->at("a").state() == vyx::connect::STATE_READY; }));
    // The state pushed before the kill was STATE_INSTALL_ACTIVE, yet prev_state names the one
    // before that.
    EXPECT_EQ(tracker->at("a").prev_state(), vyx::connect::STATE_NOT_INSTALLED);
}

TEST_F(BgsWithTracker, ServiceNotRunningIsStartedThroughTheServiceControl) {
    const uint16_t port = vyxtest::freePort();
    startTracker(port);
    std::unique_ptr<StandIn> standIn;
    int starts = 0;
    vyx::apps::startBackgroundService(*client, [&] {
        ++starts;
        standIn = std::make_unique<StandIn>(dir.file("started.jsonl"), port);
        return standIn->port() == port ? 0 : 1;
    });
    ASSERT_EQ(starts, 1);
    ASSERT_TRUE(standIn && standIn->port() == port);
    EXPECT_EQ(logger.count("[Portavo] Starting background service"), 1u);
    tracker->start();
    // The subscriptions made before the service ran are made again once it answers.
    ASSERT_TRUE(waitUntil([&] { return subscriptionsOf(*standIn) == 4; }));
    // The full-status request of the start reached the service only if it was up in time; its answer
    // would reset the state, so let it land first.
    if (!standIn->recordsOf("request").empty()) {
        ASSERT_TRUE(waitUntil([&] { return tracker->at("b").state() == vyx::connect::STATE_NOT_INSTALLED; }));
    }
    ASSERT_TRUE(pushUpdate(*standIn, "b", "Queued"));
    ASSERT_TRUE(waitUntil([&] { return tracker->at("b").state() == vyx::connect::STATE_INSTALL_QUEUED; }));
}

TEST_F(BgsWithTracker, StartFailureIsLoggedWithItsText) {
    startTracker(vyxtest::freePort());
    EXPECT_FALSE(vyx::apps::startBackgroundService(*client, [] { return 2; }));
    const auto records = logger.records();
    std::vector<std::string> lines;
    for (const auto& r : records) {
        // "ackground" matches the word with either a capital or a small b. The search for "IPC" is
        // case-sensitive, so type URLs containing "ipc" do not match it.
        if (r.message.find("ackground") != std::string::npos || r.message.find("IPC") != std::string::npos) {
            lines.push_back(r.message);
        }
    }
    // The middle line is the text for the callback's return value 2. The order shows attempt,
    // reason and outcome.
    EXPECT_EQ(lines, (std::vector<std::string>{"[Portavo] Starting background service",
                                               "Background service not installed",
                                               "[Portavo] Failed to connect to IPC background server."}));
}

// The whole road of a notification: the stand-in's burst, the IPC client, the tracker and three
// status streams served to partners over gRPC.
class BgsToStreams : public BgsWithTracker, public vyx::apps::PortavoRequestManager {
protected:
    void TearDown() override {
        // The order matters: new work is shut off, open requests are cancelled, and one pump lets
        // their last events reach onRequest() before the server stops. The requests refer to the
        // tracker, so the base TearDown comes last.
        server.beginShutdown();
        requests.cancelAll();
        server.pumpWork();
        server.stop();
        BgsWithTracker::TearDown();
    }
    // Serves the status stream and answers null for any other id. The new request goes back to the
    // server through release() in destroyRequest().
    vyx::apps::PortavoCallData* create(vyx::apps::DispatchId id) override {
        return id == vyx::apps::DispatchId::MonitorStatus ? new vyx::apps::MonitorStatusRequest(*tracker)
                                                          : nullptr;
    }
    // Taken off the list before release, so a later step() cannot touch a freed request. The
    // result of remove() is ignored because a cancelled request has already left the list.
    void destroyRequest(vyx::apps::PortavoCallData* call) override {
        (void)requests.remove(call);
        server.release(call);
    }
    // Called for each event of a request, and the order of the tests matters. A finished or
    // cancelled one is destroyed even if it was also waiting, a waiting one may go on, and one
    // that is neither is new and joins the list.
    void onRequest(vyx::apps::PortavoCallData* call) override {
        if (call->finished() || call->cancelled()) {
            destroyRequest(call);
        } else if (call->waiting()) {
            call->setWaiting(false);
        } else {
            requests.add(call);
        }
    }
    // Takes the request off the list and cancels it, but leaves the release to onRequest(), which
    // finds cancelled() set. The check keeps a request that is already over from being cancelled
    // again.
    void onClientCancelled(vyx::apps::PortavoCallData* call) override {
        if (!call->finished() && !call->cancelled()) {
            (void)requests.remove(call);
            call->cancel();
        }
    }
    // Used in place of waitUntil() once the server runs: the server's work and the open requests
    // move forward only when a tick pumps and steps them.
    bool tickUntil(const std::function<bool()>& done, int ms = 120000) {
        return ServiceTestProcess::tickUntil(
            done,
            [this] {
                server.pumpWork();
                requests.step();
            },
            ms);
    }

    vyx::apps::PortavoServer server;
    // The status streams stay open until their clients cancel, so one must not hold up the others.
    vyx::apps::RequestList requests{vyx::apps::RequestList::Mode::Parallel};
};

TEST_F(BgsToStreams, ThousandNotificationsInABurstReachEveryStreamInOrder) {
    StandIn standIn(dir.file("burst.jsonl"));
    ASSERT_GT(standIn.port(), 0);
    startTracker(standIn.port());
    // The start waits one second for a running service; a loaded machine may take longer to connect.
    ASSERT_TRUE(client->waitForConnection(60000));
    ASSERT_TRUE(vyx::apps::startBackgroundService(*client, [] { return 2; }));
    tracker->start();
    ASSERT_TRUE(waitUntil([&] { return subscriptionsOf(standIn) == 4; }));
    // The full-status answer has been applied: from here on only the burst changes anything.
    ASSERT_TRUE(waitUntil([&] { return tracker->at("a").state() == vyx::connect::STATE_NOT_INSTALLED; }));

    vyx::apps::PortavoServer::Config config;
    // The fixture itself is the request manager, so the server calls the overrides above.
    config.manager = this;
    config.workQueueName = "kernel0"; // one thread for the server's events and the notifications
    config.port = vyxtest::freePort();
    config.enableSsl = false;
    ASSERT_TRUE(server.start(config));
    auto stub = vyx::connect::ContentControlService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server.listeningPort()), grpc::InsecureChannelCredentials()));

    constexpr int kStreams = 3;
    constexpr int kBurst = 1000;
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    // Sized up front, so each reader appends to its own inner vector and the outer one does not
    // move. The test thread reads them after the join.
    std::vector<std::vector<int64_t>> received(kStreams);
    // Read by the test thread while the readers run, hence atomic.
    std::vector<std::atomic<int>> counts(kStreams);
    std::vector<std::thread> readers;
    // Every context exists before a reader starts: the readers index the vector.
    for (int i = 0; i < kStreams; ++i) {
        contexts.push_back(std::make_unique<grpc::ClientContext>());
        // Keeps a stuck Read() from blocking for good. The two waits before the cancel take at
        // most 120 seconds each, 240 together, so 300 does not cut into them.
        contexts.back()->set_deadline(std::chrono::system_clock::now() + 300s);
    }
    for (int i = 0; i < kStreams; ++i) {
        // Read() blocks, while the test thread has to keep pumping the server, so each stream gets
        // its own thread. The index is captured by value because the loop changes it.
        readers.emplace_back([&, i] {
            vyx::connect::MonitorStatusRequest request;
            // The index built in SetUp ties "MA" to slug "a", the one the burst is sent for.
            request.add_content_id("MA");
            auto reader = stub->MonitorStatus(contexts[i].get(), request);
            vyx::connect::ContentStatus status;
            while (reader->Read(&status)) {
                received[i].push_back(status.progress_numerator());
                // Raised after the value is stored, so a count of n means n values are in.
                ++counts[i];
            }
            (void)reader->Finish();
        });
    }
    // Each stream first gets the current status. Starting the burst before all three have it and
    // are listening could make a stream miss early values.
    ASSERT_TRUE(tickUntil([&] {
        return tracker->statusListeners.size() == kStreams &&
               std::all_of(counts.begin(), counts.end(), [](const std::atomic<int>& c) { return c >= 1; });
    }));
    ASSERT_TRUE(standIn.send({{"cmd", "burst"}, {"slug", "a"}, {"offerId", "A"}, {"count", kBurst}}));
    // The first status plus 1000 from the burst makes 1001. A timeout does not leave the test
    // here, because the readers must still be cancelled and joined: destroying a joinable
    // std::thread ends the process.
    EXPECT_TRUE(tickUntil([&] {
        return std::all_of(counts.begin(), counts.end(),
                           [](const std::atomic<int>& c) { return c >= kBurst + 1; });
    }));
    for (auto& context : contexts) {
        // The streams have no end of their own. Cancelling makes the blocked Read() return false,
        // even though nobody pumps the server during the joins.
        context->TryCancel();
    }
    for (auto& reader : readers) {
        reader.join();
    }
    for (int i = 0; i < kStreams; ++i) {
        ASSERT_EQ(received[i].size(), static_cast<size_t>(kBurst + 1)) << i;
        for (int n = 0; n <= kBurst; ++n) {
            // The value must equal its position: 0 from the first status, then 1 to 1000 from the
            // burst. A lost, repeated, merged or swapped update breaks this at the first wrong
            // place.
            ASSERT_EQ(received[i][n], n) << "stream " << i;
        }
    }
    // The server learns of the cancelled streams through its own events, so it has to be pumped
    // again before their listeners are gone.
    EXPECT_TRUE(tickUntil([&] { return tracker->statusListeners.size() == 0; }));
}

} // namespace
