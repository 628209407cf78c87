/*
 * Checks GraphQL requests from the JSON body they build to the HTTP exchange that carries it.
 * Sending goes through one installed requestor, which receives the body, headers, timeout and
 * queue and answers through a completion. The caller waits until that completion is called or
 * dropped, or until the send is cancelled. The first send tests install lambdas as the requestor,
 * while the fixture runs the real one against a local Python server. The requestor is global and
 * may capture objects of a test, so it has to be released before they are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/logging/ILogger.h"
#include "online/graphql/GraphQLRequest.h"
#include "online/graphql/SubscriptionConnectionManager.h"
#include "online/http/HttpClient.h"
#include "online/support/OnlineTestSupport.h"
#include "shell/config/ConfigSystem.h"
#include "support/RecordingLogger.h"

using namespace vyx;
using namespace vyx::services;
using namespace vyx::services::graphql;
using settings::ConfigScope;
using vyx::test::RecordingLogger;
using vyx::testing::PeerProcess;

namespace {

TEST(GraphQLBody, BuiltByteForByte) {
    struct Case {
        std::string key;
        std::string document;
        std::vector<std::pair<std::string, std::string>> variables;
        std::string expected;
    };
    // Keys come out in alphabetical order, which puts "zzz" after "variables" and a before b.
    // Values stay strings, so 42 is quoted, and a repeated name keeps its last value. The invalid
    // byte FF becomes EF BF BD, the UTF-8 replacement character. The raw string with the j
    // delimiter is needed because its text contains )" itself.
    const Case cases[] = {
        {"query",
         "\n  query getServerTimestamp {\n    serverTime\n  }\n",
         {},
         R"({"query":"\n  query getServerTimestamp {\n    serverTime\n  }\n"})"},
        {"query",
         "q($b: String, $a: Int)",
         {{"b", "x"}, {"a", "42"}},
         R"j({"query":"q($b: String, $a: Int)","variables":{"a":"42","b":"x"}})j"},
        {"query", "q", {{"id", "first"}, {"id", "second"}}, R"({"query":"q","variables":{"id":"second"}})"},
        {"query", "say \"hi\"\t\\ é", {}, R"({"query":"say \"hi\"\t\\ é"})"},
        {"mutation", "m", {{"v", ""}}, R"({"mutation":"m","variables":{"v":""}})"},
        {"zzz", "d", {{"k", "v"}}, R"({"variables":{"k":"v"},"zzz":"d"})"},
        {"query", std::string("bad \xff byte"), {}, "{\"query\":\"bad \xef\xbf\xbd byte\"}"},
    };
    for (const Case& c : cases) {
        GraphQLRequest request(c.key, c.document);
        for (const auto& [name, value] : c.variables) {
            request.addVariable(name, value);
        }
        EXPECT_EQ(request.buildBody(), c.expected);
    }
}

TEST(GraphQLSend, WithoutARequestorTheAnswerIsEmpty) {
    // Removes a requestor that an earlier test might have left. A queue index of -1 then shows
    // that none is installed.
    apps::releaseGlobalCallback();
    EXPECT_EQ(callbackQueue().index(), -1);
    const auto response = GraphQLRequest("query", "q").send(std::chrono::seconds(10));
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_TRUE(response.body.empty());
}

TEST(GraphQLSend, RequestorGetsBodyHeadersTimeoutAndQueue) {
    std::string seenBody;
    std::unordered_map<std::string, std::string> seenHeaders;
    std::chrono::seconds seenTimeout{0};
    int64_t seenQueue = 0;
    installRequestor(
        [&](std::string body, const std::unordered_map<std::string, std::string>& headers,
            std::chrono::seconds timeout, foundation::WorkQueueHandle queue, GraphQLCallback callback) {
            seenBody = body;
            seenHeaders = headers;
            seenTimeout = timeout;
            seenQueue = queue.index();
            // The answer arrives before the requestor has even returned, so send() must cope with
            // a completion called on its own stack.
            callback({"{\"data\":{}}", 200, 12});
            return Closer();
        },
        foundation::WorkQueueHandle(7));
    GraphQLRequest request("query", "q");
    request.setHeader("Authorization", "Bearer a");
    // Setting the same header again replaces the first value, as the check on "Bearer b" shows.
    request.setHeader("Authorization", "Bearer b");
    const auto response = request.send(std::chrono::seconds(90));
    EXPECT_EQ(response.body, "{\"data\":{}}");
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.elapsedMs, 12);
    EXPECT_EQ(seenBody, R"({"query":"q"})");
    EXPECT_EQ(seenHeaders.at("Authorization"), "Bearer b");
    EXPECT_EQ(seenTimeout, std::chrono::seconds(90));
    EXPECT_EQ(seenQueue, 7);
    // A requestor that drops its completion still releases the caller.
    installRequestor([](std::string, const std::unordered_map<std::string, std::string>&,
                        std::chrono::seconds, foundation::WorkQueueHandle,
                        GraphQLCallback) { return Closer(); },
                     foundation::WorkQueueHandle(7));
    // The completion is destroyed uncalled when the lambda returns. The caller must be woken by
    // that and get status 0.
    EXPECT_EQ(request.send(std::chrono::seconds(90)).statusCode, 0);
    apps::releaseGlobalCallback();
}

// A send given up from another thread while it waits closes its exchange and returns at once,
// empty; one given up before it starts sends nothing.
TEST(GraphQLSend, ACancelledSendClosesItsExchangeAndReturnsEmpty) {
    std::atomic<int> sent{0};
    std::atomic<int> closed{0};
    std::mutex heldMutex;
    // Storing the completion keeps it alive. If it were destroyed, the drop alone would release
    // the caller and the test would not show that cancelling works.
    GraphQLCallback held; // never answered
    installRequestor(
        [&](std::string, const std::unordered_map<std::string, std::string>&, std::chrono::seconds,
            foundation::WorkQueueHandle, GraphQLCallback callback) {
            {
                std::lock_guard<std::mutex> lock(heldMutex);
                held = std::move(callback);
            }
            // Raised after the completion is stored but before the Closer is returned, so the
            // cancel may land in between. The exchange must still be closed exactly once.
            ++sent;
            return Closer([&closed] { ++closed; });
        },
        foundation::WorkQueueHandle(7));
    SendCancel cancel;
    std::thread givingUp([&] {
        // Waits up to 2000 times 5 ms, about 10 seconds, for the send to start. The bound keeps
        // the thread from spinning forever if it never does.
        for (int i = 0; i < 2000 && sent.load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        cancel.cancel();
    });
    const auto response = GraphQLRequest("query", "q").send(std::chrono::seconds(90), &cancel);
    givingUp.join();
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(closed.load(), 1);
    EXPECT_TRUE(cancel.cancelled());

    // The cancel object stays cancelled, so this send must not reach the requestor, and both
    // counts remain at 1.
    EXPECT_EQ(GraphQLRequest("query", "q").send(std::chrono::seconds(90), &cancel).statusCode, 0);
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(closed.load(), 1);
    {
        // The completion is let go long after its send has returned, which must do no harm.
        std::lock_guard<std::mutex> lock(heldMutex);
        held = nullptr;
    }
    apps::releaseGlobalCallback();
}

// Runs the real requestor over HTTP. The logger, the configuration and the HTTP client are global,
// so each test gets its own set, installed in SetUp and taken down in TearDown.
class GraphQLOverHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        vyx::testing::OnlineProcess::instance();
        gLogger = &mLogger;
        settings::gConfigSystem = &mConfig;
        mServer = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", vyx::testing::supportFile("http_server.py")});
        ASSERT_GT(mServer->port(), 0);
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/online-gql-XXXXXX";
        mFolder = mkdtemp(pattern);
        HttpClient client;
        client.callbackQueue = foundation::WorkQueueHandle::fromName("http-wait");
        client.factoryOptions.cacheDirectory = mFolder + "/cache";
        // Forces direct connections, so a proxy configured on the machine cannot get between the
        // test and the loopback server.
        client.factoryOptions.proxyResolver = [](const QNetworkProxyQuery&) {
            return QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)};
        };
        client.init();
    }
    // The order goes from user to used: first the requestor, then the HTTP client, then the
    // server. The logger and configuration pointers are cleared last, because the earlier steps
    // may still use them.
    void TearDown() override {
        apps::releaseGlobalCallback();
        HttpClient::term();
        mServer.reset();
        settings::gConfigSystem = nullptr;
        gLogger = nullptr;
        std::system(("rm -rf '" + mFolder + "'").c_str());
    }
    void installFor(const std::string& path) {
        const std::string url = "http://127.0.0.1:" + std::to_string(mServer->port()) + path;
        // The url is captured by value, because the installed lambda outlives this call.
        installRequestor(
            [url](std::string body, const std::unordered_map<std::string, std::string>& headers,
                  std::chrono::seconds timeout, foundation::WorkQueueHandle queue, GraphQLCallback callback) {
                return graphQlRequestor(url, std::move(body), headers, timeout, queue, std::move(callback));
            },
            foundation::WorkQueueHandle::fromName("graphql"));
    }

    RecordingLogger mLogger;
    std::string mFolder;
    settings::ConfigSystem mConfig;
    std::unique_ptr<PeerProcess> mServer;
};

TEST_F(GraphQLOverHttpTest, PostCarriesTheFixedHeadersAndTheBody) {
    installFor("/echo");
    struct Case {
        std::string previewKey;
        std::string location;
    };
    // The first round leaves both settings empty and expects the two optional headers to be
    // absent. The second sets them and expects "DE" to arrive as "country-code=DE".
    for (const Case& c : {Case{"", ""}, Case{"pk-1", "DE"}}) {
        mConfig.set("qa.previewKey", c.previewKey, ConfigScope::Application);
        mConfig.set("qa.locationOverride", c.location, ConfigScope::Application);
        GraphQLRequest request("query", "query getCurrentUser { me { id } }");
        request.addVariable("locale", "en");
        request.setHeader("Authorization", "Bearer user-token");
        // The caller's Content-Type and Accept are set only to show that the fixed JSON values
        // win. Authorization passes through unchanged.
        request.setHeader("Content-Type", "text/plain");
        request.setHeader("Accept", "*/*");
        const auto response = request.send(std::chrono::seconds(10));
        ASSERT_EQ(response.statusCode, 200) << response.body;
        const nlohmann::json echo = nlohmann::json::parse(response.body);
        EXPECT_EQ(echo["method"], "POST");
        // Building the body again gives the same text, so it can be compared with what the server
        // received.
        EXPECT_EQ(echo["body"], request.buildBody());
        const auto& headers = echo["headers"];
        EXPECT_EQ(headers["content-type"], "application/json");
        EXPECT_EQ(headers["accept"], "application/json");
        EXPECT_EQ(headers["authorization"], "Bearer user-token");
        EXPECT_EQ(headers["x-client-id"], "VYX-QUARRO-CLIENT");
        EXPECT_EQ(headers["connection"], "keep-alive");
        if (c.previewKey.empty()) {
            EXPECT_FALSE(headers.contains("preview-auth"));
            EXPECT_FALSE(headers.contains("x-akamai-edgescape-override"));
        } else {
            EXPECT_EQ(headers["preview-auth"], "pk-1");
            EXPECT_EQ(headers["x-akamai-edgescape-override"], "country-code=DE");
        }
    }
}

TEST_F(GraphQLOverHttpTest, TimingLineIsCutAndVariablesStayOutOfTheLog) {
    installFor("/ok");
    // Turns on the dump of requests and responses, the setting under which a variable is most
    // likely to leak into the log.
    mConfig.set("qa.dumpGraphql", true, ConfigScope::Application);
    const std::string document = "query aVeryLongOperationNameThatGoesOnAndOnAndOn { field }";
    GraphQLRequest request("query", document);
    request.addVariable("password", "hunter2");
    EXPECT_EQ(request.send(std::chrono::seconds(10)).statusCode, 200);
    // The cut counts from the start of the JSON body, not of the document: {"query":" takes 10 of
    // the 50 characters, so the rest ends inside the operation name.
    const std::string cut = GraphQLRequest("query", document).buildBody().substr(0, 50);
    EXPECT_EQ(mLogger.countStartingWith(ILogger::Debug, "GraphQL operation [" + cut + "] took ["), 1u);
    // The value was sent with the request, yet it must not appear in any recorded line, the dumped
    // request included.
    EXPECT_FALSE(mLogger.contains("hunter2"));
    EXPECT_TRUE(mLogger.contains("GraphQL request:"));
    EXPECT_TRUE(mLogger.contains("GraphQL response:\nhello"));
}

TEST_F(GraphQLOverHttpTest, HttpTimeoutReturns408AndWarnsOnce) {
    installFor("/silent");
    const auto begin = std::chrono::steady_clock::now();
    const auto response = GraphQLRequest("query", "q").send(std::chrono::seconds(1));
    // A timeout of the exchange is reported as 408, unlike the 0 of a request that got no answer
    // at all.
    EXPECT_EQ(response.statusCode, 408);
    // Far above the 1 second timeout, so a slow machine does not fail the test, but low enough to
    // catch a wait that ignores it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(mLogger.countStartingWith(ILogger::Warn, "GraphQL query timeout."), 1u);
}

TEST_F(GraphQLOverHttpTest, DroppedByAStoppedClientTheCallerIsReleased) {
    installFor("/ok");
    // The requestor stays installed while the client beneath it is stopped. TearDown calls term()
    // again, so a second call must be accepted.
    HttpClient::term();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(GraphQLRequest("query", "q").send(std::chrono::seconds(90)).statusCode, 0);
    // The limit lies well below the 90 second timeout, so passing means the caller was released
    // early and did not wait it out.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

} // namespace

namespace {

TEST_F(GraphQLOverHttpTest, InitInstallsTheRequestorAndTheSubscriptionManagerTermReleasesThem) {
    // Has to be set before init(), which reads the address once.
    mConfig.set("graphql.url", "http://127.0.0.1:" + std::to_string(mServer->port()) + "/echo",
                ConfigScope::Application);
    const auto queue = foundation::WorkQueueHandle::fromName("graphql");
    apps::graphql::init(queue);
    EXPECT_EQ(callbackQueue().index(), queue.index());
    EXPECT_NE(subscriptionManager(), nullptr);
    EXPECT_EQ(mLogger.countStartingWith(ILogger::Info, "GraphQL env = url."), 1u);
    EXPECT_EQ(mLogger.countStartingWith(ILogger::Info, "GraphQL service configured."), 1u);
    // The address is taken once, at start.
    mConfig.set("graphql.url", "http://127.0.0.1:1/", ConfigScope::Application);
    // The setting now names another port, so a 200 with "/echo" in its body proves that the
    // address from init() is still in use.
    const auto response = GraphQLRequest("query", "q").send(std::chrono::seconds(10));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_NE(response.body.find("/echo"), std::string::npos);
    apps::graphql::term();
    // After term() the state is the same as with no requestor installed.
    EXPECT_EQ(callbackQueue().index(), -1);
    EXPECT_EQ(subscriptionManager(), nullptr);
}

} // namespace

namespace {

// Without an address GraphQL is off: one INFO line at start, and each request fails at once with
// status 0 without reaching the network or the log.
TEST_F(GraphQLOverHttpTest, WithoutAnAddressRequestsFailAtOnceAndQuietly) {
    mConfig.set("graphql.url", "", ConfigScope::Application);
    apps::graphql::init(foundation::WorkQueueHandle::fromName("graphql"));
    EXPECT_EQ(
        mLogger.countStartingWith(
            ILogger::Info, "GraphQL service has no address (graphql.url): GraphQL requests are not sent"),
        1u);
    // Lines written by init() are expected, so only those added from here on are checked.
    const size_t linesAtStart = mLogger.records().size();
    // Several requests are sent, so a line logged once per request or only for the first would
    // both be caught.
    for (int i = 0; i < 3; ++i) {
        const auto response = GraphQLRequest("query", "q").send(std::chrono::seconds(90));
        EXPECT_EQ(response.statusCode, 0);
        EXPECT_TRUE(response.body.empty());
    }
    for (size_t i = linesAtStart; i < mLogger.records().size(); ++i) {
        // The severity must be numerically above Info, so even one Info line caused by a request
        // fails the test.
        EXPECT_GT(mLogger.records()[i].severity, ILogger::Info) << mLogger.records()[i].message;
    }
    apps::graphql::term();
}

} // namespace
