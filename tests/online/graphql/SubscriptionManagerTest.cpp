/*
 * Tests the GraphQL subscription connection manager, first with a hand-moved clock and a fake
 * socket, then with the real websocket transport against a peer process. The fake-based tests make
 * a request or report a socket event, call drive() so that the manager handles it, and then check
 * the state name, the text sent or the notifications received. The global logger points at a
 * recording logger meanwhile, so log lines can be checked too. That logger has to be in place
 * before a manager works and outlive it.
 */
#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/logging/ILogger.h"
#include "online/graphql/SubscriptionConnectionManager.h"
#include "online/support/OnlineTestSupport.h"
#include "shell/config/ConfigSystem.h"
#include "support/RecordingLogger.h"

using namespace vyx;
using namespace vyx::services::graphql;
using Notification = SubscriptionHandle::Notification;
using vyx::test::RecordingLogger;

namespace {

// Time stands still until a test changes the seconds field, so reconnect times can be checked to
// the exact second without waiting. The tick readings are derived from the same field, which keeps
// both units in step.
class ManualClock : public IClock {
public:
    int64_t nowSeconds() const override { return seconds; }
    int64_t secondsSince(int64_t s) const override { return seconds - s; }
    int64_t now() const override { return seconds * kTicksPerSecond; }
    int64_t since(int64_t ticks) const override { return now() - ticks; }
    int64_t seconds = 1'000'000;
};

// Records the manager's calls; the test plays the socket.
class FakeTransport : public ISubscriptionTransport {
public:
    void connect() override { ++connects; }
    void disconnect() override { ++disconnects; }
    void send(const std::string& text) override { sent.push_back(text); }

    // These two forward to the base class notifiers, which is how a test plays the socket's side:
    // a status change or an incoming text reaches whoever listens to the transport.
    void report(ConnectionStatus status) { notifyStatus(status); }
    void receive(const std::string& text) { notifyMessage(text); }

    int connects = 0;
    int disconnects = 0;
    std::vector<std::string> sent;
};

class SubscriptionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        gLogger = &mLogger;
        auto transport = std::make_unique<FakeTransport>();
        // Ownership moves to the manager on the next line, so this raw pointer is kept for the
        // test to use. It is valid only as long as mManager lives.
        mTransport = transport.get();
        mManager = std::make_unique<SubscriptionConnectionManager>(std::move(transport), &mClock);
    }
    void TearDown() override {
        // The manager goes first, so that anything it logs while being destroyed still finds a
        // logger.
        mManager.reset();
        gLogger = nullptr;
    }

    // Connected, authenticated and acknowledged.
    void reachAuthenticated() {
        // The token is given before connecting, so the Connected report leads straight to
        // "authenticating" instead of stopping at "connected".
        mManager->authenticate("tok");
        mManager->requestConnect();
        mManager->drive();
        mTransport->report(ISubscriptionTransport::Connected);
        mManager->drive();
        // Fatal assertions return from this helper only, which is why it has to return void.
        ASSERT_EQ(mManager->stateName(), "authenticating");
        mTransport->receive(R"({"type":"connection_ack"})");
        mManager->drive();
        ASSERT_EQ(mManager->stateName(), "authenticated");
    }

    RecordingLogger mLogger;
    ManualClock mClock;
    FakeTransport* mTransport = nullptr;
    std::unique_ptr<SubscriptionConnectionManager> mManager;
};

TEST_F(SubscriptionManagerTest, BackOffDoublesFromOneSecondToSixtyAndStays) {
    mManager->requestConnect();
    mManager->drive();
    ASSERT_EQ(mManager->stateName(), "connecting");
    ASSERT_EQ(mTransport->connects, 1);
    // Seconds before each retry. Doubling 32 would give 64, which is capped at 60, and the
    // repeated 60s show that the cap holds.
    const int64_t expected[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
    for (int64_t delay : expected) {
        SCOPED_TRACE(delay);
        mTransport->report(ISubscriptionTransport::Disconnected); // refused
        mManager->drive();
        ASSERT_EQ(mManager->stateName(), "disconnected");
        // The delay counts from the moment the loss is handled: the first refusal at 1000000 is
        // due at 1000001, the second, handled at 1000001 with a delay of 2, at 1000003.
        ASSERT_EQ(mManager->reconnectAtSeconds(), static_cast<uint64_t>(mClock.seconds + delay));
        const int connects = mTransport->connects;
        // Stops one second short of the due time, so that the drives below must not connect. For a
        // delay of 1 the clock does not move at all here.
        mClock.seconds += delay - 1;
        mManager->drive();
        mManager->drive();
        EXPECT_EQ(mTransport->connects, connects); // not due yet
        mClock.seconds += 1;
        // A retry takes two drives: the first notices that the time has come and queues the event,
        // the second acts on it. With a single drive the connect count would not have risen yet.
        mManager->drive(); // due: Reconnect queued
        mManager->drive(); // handled
        EXPECT_EQ(mTransport->connects, connects + 1);
        EXPECT_EQ(mManager->stateName(), "connecting");
        // Once the retry is under way nothing is scheduled, until the next refusal sets a new
        // time.
        EXPECT_EQ(mManager->reconnectAtSeconds(), SubscriptionConnectionManager::kNoReconnect);
    }
    EXPECT_EQ(mManager->reconnectDelayMs(), 60000);
    // A new Connect after a disconnect starts again at one second.
    mManager->requestDisconnect();
    mManager->drive();
    mManager->requestConnect();
    mManager->drive();
    EXPECT_EQ(mManager->reconnectDelayMs(), 1000);
}

TEST_F(SubscriptionManagerTest, SessionWithoutTokenWaitsThenAuthenticates) {
    mManager->requestConnect();
    mManager->drive();
    mTransport->report(ISubscriptionTransport::Connected);
    mManager->drive();
    EXPECT_EQ(mManager->stateName(), "connected");
    // Without a token there is nothing to authenticate with, so the open session stays silent
    // rather than sending an init message.
    EXPECT_TRUE(mTransport->sent.empty());
    mManager->authenticate("abc");
    mManager->drive();
    EXPECT_EQ(mManager->stateName(), "authenticating");
    ASSERT_EQ(mTransport->sent.size(), 1u);
    // The exact text can be compared because nlohmann::json writes object keys in sorted order:
    // "payload" comes before "type".
    EXPECT_EQ(mTransport->sent[0], R"({"payload":{"authorization":"Bearer abc"},"type":"connection_init"})");
    mTransport->receive(R"({"type":"connection_ack"})");
    mManager->drive();
    EXPECT_EQ(mManager->stateName(), "authenticated");
}

TEST_F(SubscriptionManagerTest, AuthenticateWhileDisconnectedOnlyStoresTheToken) {
    mManager->authenticate("abc");
    mManager->drive();
    EXPECT_EQ(mManager->stateName(), "disconnected");
    // Having a token does not open a connection by itself; that takes requestConnect().
    EXPECT_EQ(mTransport->connects, 0);
    mManager->requestConnect();
    mManager->drive();
    mTransport->report(ISubscriptionTransport::Connected);
    mManager->drive();
    EXPECT_EQ(mManager->stateName(), "authenticating");
}

TEST_F(SubscriptionManagerTest, SubscriptionsStartReceiveAndEnd) {
    std::vector<std::pair<Notification, std::string>> seen;
    // The callback stores into seen by reference, so the notifications of the whole session can be
    // compared in one go at the end.
    const uint32_t early = mManager->subscribe(
        "subscription a { x }", [&](Notification n, const std::string& text) { seen.emplace_back(n, text); });
    reachAuthenticated();
    // Registered before the session: started by the acknowledgement.
    ASSERT_EQ(mTransport->sent.size(), 2u);
    EXPECT_EQ(
        mTransport->sent[1],
        R"({"id":1,"payload":{"extensions":null,"operationName":null,"query":"subscription a { x }","variables":null},"type":"start"})");
    EXPECT_EQ(early, 1u);
    const std::string id = std::to_string(early);
    // Each message takes a different path: keepalive, data, null data, errors, a payload with
    // neither data nor errors, data for an id nobody holds, completion, and completion of an
    // unknown id.
    const std::string messages[] = {
        R"({"type":"ka"})",
        R"({"id":)" + id + R"(,"type":"data","payload":{"data":{"x":1}}})",
        R"({"id":)" + id + R"(,"type":"data","payload":{"data":null}})",
        R"({"id":)" + id + R"(,"type":"data","payload":{"errors":[{"message":"bad"}]}})",
        R"({"id":)" + id + R"(,"type":"data","payload":{}})",
        R"({"id":99,"type":"data","payload":{"data":{}}})",
        R"({"id":)" + id + R"(,"type":"complete"})",
        R"({"id":98,"type":"complete"})",
    };
    // Driving after every message keeps one message to one step, so the order of seen follows the
    // order of the list.
    for (const std::string& message : messages) {
        mTransport->receive(message);
        mManager->drive();
    }
    // A null "data" still counts as Data with the text "null", while a payload with neither key
    // arrives as Errors with an empty array. The keepalive and the ids 98 and 99 notify nobody, so
    // eight messages and the start give six entries.
    const std::vector<std::pair<Notification, std::string>> expected = {
        {Notification::Started, ""},  {Notification::Data, R"({"x":1})"},
        {Notification::Data, "null"}, {Notification::Errors, R"([{"message":"bad"}])"},
        {Notification::Errors, "[]"}, {Notification::Ended, ""},
    };
    EXPECT_EQ(seen, expected);
    // Completion removes the subscription, not only its callback.
    EXPECT_EQ(mManager->subscriptionCount(), 0u);
    EXPECT_EQ(mLogger.countStartingWith(ILogger::Debug, "GraphQL keepalive received"), 1u);
    EXPECT_EQ(mLogger.countStartingWith(ILogger::Warn, "Received DATA message for unknown handle 99: {}"),
              1u);
    EXPECT_EQ(mLogger.countStartingWith(ILogger::Warn, "Unknown subscription ended 98"), 1u);

    // Later subscriptions start one by one.
    mManager->subscribe("subscription b { y }", nullptr);
    // The session is already acknowledged, so one drive is enough to send the start message.
    mManager->drive();
    EXPECT_NE(mTransport->sent.back().find(R"("query":"subscription b { y }")"), std::string::npos);
}

TEST_F(SubscriptionManagerTest, CallbacksMaySubscribeWhileTheManagerNotifies) {
    // Every notification of a first-generation subscriber registers many more, enough for the map
    // to grow and move its entries while the manager is still walking it.
    std::map<uint32_t, std::vector<Notification>> seen;
    std::vector<uint32_t> firsts;
    std::function<void(uint32_t, Notification)> onNotify;
    // The id exists only after subscribe() returns, so the callback gets the address of a slot
    // that is filled in afterwards. The slot pointer is captured by value because the parameter is
    // gone once this lambda returns.
    auto callbackFor = [&](uint32_t* slot) {
        return [&, slot](Notification n, const std::string&) { onNotify(*slot, n); };
    };
    // Each id has its own allocation, so the addresses held by the callbacks stay valid when this
    // vector grows.
    std::vector<std::unique_ptr<uint32_t>> idSlots;
    onNotify = [&](uint32_t id, Notification n) {
        seen[id].push_back(n);
        // Started must not add subscriptions, or the count of three after authentication would not
        // hold. Only Ended and Disconnected of a first-generation subscriber go on to the loop.
        if (std::find(firsts.begin(), firsts.end(), id) == firsts.end() || n == Notification::Started) {
            return;
        }
        // The added subscriptions have no callback, so they never add more themselves and the
        // totals below stay predictable.
        for (int i = 0; i < 40; ++i) {
            (void)mManager->subscribe("subscription later { z }", nullptr);
        }
    };
    for (int i = 0; i < 3; ++i) {
        idSlots.push_back(std::make_unique<uint32_t>(0));
        *idSlots.back() = mManager->subscribe("subscription first { a }", callbackFor(idSlots.back().get()));
        firsts.push_back(*idSlots.back());
    }
    reachAuthenticated();
    const size_t before = mManager->subscriptionCount();
    ASSERT_EQ(before, 3u);

    // One of them ends: it is removed after its callback grew the map.
    mTransport->receive(R"({"id":)" + std::to_string(firsts[0]) + R"(,"type":"complete"})");
    mManager->drive();
    // Three less the ended one, plus the 40 its callback added: 42.
    EXPECT_EQ(mManager->subscriptionCount(), before - 1 + 40);
    EXPECT_EQ(seen[firsts[0]], (std::vector<Notification>{Notification::Started, Notification::Ended}));

    // The session drops: every subscriber of that moment hears it once, the map growing meanwhile.
    mTransport->report(ISubscriptionTransport::Disconnected);
    mManager->drive();
    // Starts at 1 because the first subscriber has already ended and must not hear of the
    // disconnect.
    for (size_t i = 1; i < firsts.size(); ++i) {
        EXPECT_EQ(seen[firsts[i]],
                  (std::vector<Notification>{Notification::Started, Notification::Disconnected}))
            << firsts[i];
    }
    // The two remaining subscribers add 40 each to the 42 from before: 122, which is 2 + 40 * 3.
    EXPECT_EQ(mManager->subscriptionCount(), before - 1 + 40 * 3);
}

TEST_F(SubscriptionManagerTest, BadMessagesAreLoggedAndDropped) {
    reachAuthenticated();
    const size_t sent = mTransport->sent.size();
    // The six texts are accounted for below: one that is not JSON, one of type "error", one logged
    // as type "unknown" and three logged as malformed.
    for (const char* text : {"not json", "[1,2]", R"({"type":5})", R"({"type":"data","id":"x"})",
                             R"({"type":"error","payload":{}})", R"({"id":1})"}) {
        mTransport->receive(text);
        mManager->drive();
    }
    EXPECT_EQ(mManager->stateName(), "authenticated");
    // Bad input is answered with nothing and does not end the session either.
    EXPECT_EQ(mTransport->sent.size(), sent);
    // (Printf-style log lines lose their last line feed.)
    EXPECT_EQ(
        mLogger.countStartingWith(
            ILogger::Error, "Unexpected message received on GraphQL subscription socket:\n```\nnot json"),
        1u);
    EXPECT_EQ(mLogger.countStartingWith(
                  ILogger::Error, "Unknown message type [error] received on GraphQL subscription socket.  "
                                  "Full message: {"),
              1u);
    EXPECT_EQ(mLogger.countStartingWith(ILogger::Error, "Unknown message type [unknown]"), 1u);
    EXPECT_EQ(mLogger.countStartingWith(ILogger::Error, "Malformed message"), 3u);
}

TEST_F(SubscriptionManagerTest, LosingAnAuthenticatedSessionRetriesAfterOneSecond) {
    std::vector<Notification> seen;
    mManager->subscribe("s", [&](Notification n, const std::string&) { seen.push_back(n); });
    reachAuthenticated();
    // Drive the delay up first: it resets when a session is lost.
    mTransport->report(ISubscriptionTransport::Disconnected);
    mManager->drive();
    EXPECT_EQ(seen.back(), Notification::Disconnected);
    // A lost session starts at the shortest delay, and the retry is scheduled without a new
    // requestConnect().
    EXPECT_EQ(mManager->reconnectDelayMs(), 1000);
    EXPECT_EQ(mManager->reconnectAtSeconds(), static_cast<uint64_t>(mClock.seconds + 1));
    // Disconnect while disconnected changes nothing; the reconnect still comes.
    mManager->requestDisconnect();
    mManager->drive();
    // The request arrives in the disconnected state, so the transport is not told to disconnect
    // and the scheduled retry survives it.
    EXPECT_EQ(mTransport->disconnects, 0);
    mClock.seconds += 1;
    mManager->drive();
    mManager->drive();
    EXPECT_EQ(mManager->stateName(), "connecting");
}

TEST_F(SubscriptionManagerTest, DisconnectEndsTheSessionPolitely) {
    std::vector<Notification> seen;
    mManager->subscribe("s", [&](Notification n, const std::string&) { seen.push_back(n); });
    reachAuthenticated();
    mManager->requestDisconnect();
    mManager->drive();
    EXPECT_EQ(mManager->stateName(), "disconnected");
    // The last text sent is the terminate message, so the peer is told that the session ends
    // rather than just losing the socket.
    EXPECT_EQ(mTransport->sent.back(), R"({"type":"connection_terminate"})");
    EXPECT_EQ(mTransport->disconnects, 1);
    EXPECT_EQ(seen.back(), Notification::Disconnected);
    // A requested disconnect schedules no retry, unlike a lost session.
    EXPECT_EQ(mManager->reconnectAtSeconds(), SubscriptionConnectionManager::kNoReconnect);
}

TEST(SubscriptionLog, ConnectionInitIsLoggedWithoutItsToken) {
    EXPECT_EQ(messageForLog(R"({"payload":{"authorization":"Bearer secret"},"type":"connection_init"})"),
              R"({"payload":{"authorization":"***"},"type":"connection_init"})");
    // Text without an authorization value comes back unchanged.
    EXPECT_EQ(messageForLog(R"({"type":"start"})"), R"({"type":"start"})");
}

TEST(ProcessWideManager, CreatedAndShutDown) {
    createSubscriptionManager(std::make_unique<FakeTransport>());
    EXPECT_NE(subscriptionManager(), nullptr);
    shutdownGraphQlSubscriptions();
    EXPECT_EQ(subscriptionManager(), nullptr);
    shutdownGraphQlSubscriptions(); // nothing left: nothing happens
}

// The real socket against a graphql-ws peer on loopback.
TEST(WebsocketSubscriptionTransport, FullSessionAgainstALocalPeer) {
    vyx::testing::OnlineProcess::instance();
    RecordingLogger logger;
    // Both globals point at locals of this test, so they are cleared again before it returns.
    gLogger = &logger;
    services::settings::ConfigSystem config;
    services::settings::gConfigSystem = &config;
    vyx::testing::PeerProcess peer({"/usr/bin/python3", vyx::testing::supportFile("graphql_ws_server.py")});
    ASSERT_GT(peer.port(), 0);
    // The peer's port is known only at run time, so the address is put into the configuration
    // before the manager is asked to connect.
    config.set("graphql.subscriptionUrl", "ws://127.0.0.1:" + std::to_string(peer.port()) + "/graphql",
               services::settings::ConfigScope::Application);
    std::vector<std::pair<Notification, std::string>> seen;
    {
        // The inner scope destroys the manager, and its transport with it, before the results are
        // read and the globals are cleared.
        SubscriptionConnectionManager manager(std::make_unique<WebsocketSubscriptionTransport>());
        manager.subscribe("subscription { ping }",
                          [&](Notification n, const std::string& text) { seen.emplace_back(n, text); });
        manager.authenticate("good-token");
        manager.requestConnect();
        // The socket's events take effect only through drive(), so the wait condition itself
        // drives the manager until the subscription has ended.
        EXPECT_TRUE(vyx::testing::waitFor([&] {
            manager.drive();
            return !seen.empty() && seen.back().first == Notification::Ended;
        }));
        // The end of a subscription leaves the session open; only the request below closes it.
        EXPECT_EQ(manager.stateName(), "authenticated");
        manager.requestDisconnect();
        manager.drive();
        // The condition is never true, so this runs for its full time and its result is ignored.
        vyx::testing::waitFor([] { return false; }, 100);
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, Notification::Started);
    // The peer answers with the query it was sent, which shows that the text arrived there
    // unchanged.
    EXPECT_EQ(seen[1],
              std::make_pair(Notification::Data, std::string(R"({"echo":"subscription { ping }"})")));
    EXPECT_EQ(seen[2].first, Notification::Ended);
    EXPECT_FALSE(logger.contains("good-token"));
    // The prefix stops before the port, which differs from run to run.
    EXPECT_EQ(logger.countStartingWith(ILogger::Debug, "Connected to graphql endpoint [ws://127.0.0.1:"), 1u);
    services::settings::gConfigSystem = nullptr;
    gLogger = nullptr;
}

TEST(WebsocketSubscriptionTransport, RefusedConnectionReportsAnErrorAndDisconnected) {
    vyx::testing::OnlineProcess::instance();
    RecordingLogger logger;
    gLogger = &logger;
    services::settings::ConfigSystem config;
    services::settings::gConfigSystem = &config;
    int port = 0;
    {
        // Binding to port 0 makes the system pick a free port, which the script prints. It never
        // listens on it and the probe is gone after this scope, so a connection to that port is
        // refused.
        vyx::testing::PeerProcess probe(
            {"/usr/bin/python3", "-c",
             "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])"});
        port = probe.port();
    }
    config.set("graphql.subscriptionUrl", "ws://127.0.0.1:" + std::to_string(port) + "/",
               services::settings::ConfigScope::Application);
    WebsocketSubscriptionTransport transport;
    int disconnected = 0;
    // The transport is used without a manager here, so the listener counts the raw status reports
    // and no drive() is needed.
    transport.addStatusListener([&](ISubscriptionTransport::ConnectionStatus status) {
        if (status == ISubscriptionTransport::Disconnected) {
            ++disconnected;
        }
    });
    transport.connect();
    // Waits for the report rather than checking at once, because the refusal arrives some time
    // after connect() returns.
    EXPECT_TRUE(vyx::testing::waitFor([&] { return disconnected >= 1; }));
    EXPECT_EQ(
        logger.countStartingWith(ILogger::Error, "Error in connection to graphql endpoint [ws://127.0.0.1:"),
        1u);
    services::settings::gConfigSystem = nullptr;
    gLogger = nullptr;
}

} // namespace
