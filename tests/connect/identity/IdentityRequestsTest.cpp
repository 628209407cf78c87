/*
 * Tests how identity requests are built, signed, sent and answered, and what a caller gets when
 * any of these steps fails. One table test feeds ready-made replies straight to the parser; the
 * others go through a fixture that points the global configuration and the HTTP client at a local
 * peer. Requests return at once and their completions run later on the kernel queue, so each test
 * ticks that queue until its results arrive. The tests then compare three views of the same
 * exchange: the completion's result, the request the peer recorded and the captured log.
 */
#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>

#include "account/auth/SecureRandom.h"
#include "account/pcsign/PcSign.h"
#include "connect/identity/IdentityRequests.h"
#include "online/http/HttpClient.h"
#include "shell/config/ConfigSystem.h"
#include "support/FakeHardware.h"
#include "support/IdentityServicePeer.h"
#include "support/ServiceTestProcess.h"
#include "support/TokenLogScan.h"
#include "tests/support/FreePort.h"

using namespace vyx;
using services::settings::ConfigScope;
using services::settings::ConfigSystem;
using vyx::apps::IdentityAuthResponse;
using vyx::apps::IdentityRequests;
using vyx::test::IdentityServicePeer;
using vyx::test::ServiceTestProcess;

namespace {

// An empty location leaves the header out altogether, so a case can stand for a reply without one
// rather than with a blank one.
services::HttpResponse reply(int32_t status, const std::string& location, const std::string& body = "") {
    services::HttpResponse response;
    response.statusCode = status;
    if (!location.empty()) {
        response.headers["location"] = location;
    }
    response.body = body;
    return response;
}

TEST(IdentityReply, RedirectTargets) {
    struct Case {
        services::HttpResponse response;
        bool ok;
        std::string code;
        std::string idToken;
    };
    const std::string uri = "qrc:///html/login_successful.html";
    // A result is ok only for a 302 that yields both a code and an id token; a code found alone is
    // still handed back with ok false. Once each "#" has become "?", only the first one starts the
    // query, so in "#state=1#code=abc&id_token=t" the value of state is "1?code=abc" and no code
    // key is left, while id_token after the "&" is still found. Values are percent-decoded, which
    // turns "t%3D" into "t=". A 200 gives nothing even when its location carries both values.
    const Case cases[] = {
        {reply(302, uri + "#code=abc&id_token=h.p.s"), true, "abc", "h.p.s"},
        {reply(302, uri + "?code=abc&id_token=h.p.s"), true, "abc", "h.p.s"},
        {reply(302, uri + "#state=1#code=abc&id_token=t"), false, "", "t"}, // every "#" replaced
        {reply(302, uri + "?x=1#code=a%2Bb&id_token=t%3D"), false, "", "t="},
        {reply(302, uri + "#code=abc"), false, "abc", ""},
        {reply(302, ""), false, "", ""},
        {reply(200, uri + "#code=abc&id_token=t", "body"), false, "", ""},
        {reply(408, ""), false, "", ""},
    };
    for (const Case& c : cases) {
        const IdentityAuthResponse result = apps::parseIdentityReply(c.response);
        const std::string where =
            c.response.headers.count("location") ? c.response.headers.at("location") : "-";
        EXPECT_EQ(result.ok, c.ok) << where;
        EXPECT_EQ(result.authCode, c.code) << where;
        EXPECT_EQ(result.idToken, c.idToken) << where;
    }
}

// Requests against the stand-in, signed by the fixed fake machine.
class IdentityRequestsTest : public ::testing::Test {
protected:
    // The configuration becomes global before anything that reads it is created, and the peer must
    // be running before its address is stored as the login URL. The HTTP client is initialised
    // before the IdentityRequests that send through it; TearDown undoes this in reverse.
    void SetUp() override {
        ServiceTestProcess::instance();
        ASSERT_TRUE(mLog.ok());
        services::settings::gConfigSystem = &mConfig;
        mConfig.set("pcSign.secretV1", IdentityServicePeer::kSecretV1, ConfigScope::Application);
        mConfig.set("pcSign.secretV2", IdentityServicePeer::kSecretV2, ConfigScope::Application);
        mConfig.set("app.clientId", IdentityServicePeer::kClientId, ConfigScope::Application);
        ASSERT_TRUE(mPeer.running());
        mConfig.set("app.login.url", mPeer.baseUrl(), ConfigScope::Application);
        services::HttpClient client;
        client.callbackQueue = ServiceTestProcess::queue("http-wait");
        // The peer's own CA is handed over so that its certificate can be verified.
        client.caCertificates = {mPeer.caPem()};
        client.factoryOptions.cacheDirectory = mCache.path();
        // Proxies are switched off so that a proxy set on the machine can't divert the calls to
        // the local peer.
        client.factoryOptions.proxyResolver = [](const QNetworkProxyQuery&) {
            return QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)};
        };
        client.init();
        mRequests = std::make_unique<IdentityRequests>(servicesWithTimeout(0));
    }

    // The requests go before the HTTP client they use, and the global pointer is cleared because
    // mConfig dies with the fixture. Resetting the random source keeps one test's replacement from
    // reaching the next.
    void TearDown() override {
        mRequests.reset();
        services::HttpClient::term();
        auth::setRandomSourceForTesting(nullptr);
        // Runs after every test of the fixture: neither tokens nor codes may appear in the log.
        // The peer's codes start with "code-", so that prefix catches each of them without knowing
        // its value.
        EXPECT_TRUE(mLog.leaked({kPartnerToken, kAccessToken, "code-", "id_token="}).empty()) << mLog.text();
        services::settings::gConfigSystem = nullptr;
    }

    IdentityRequests::Services servicesWithTimeout(int64_t ms) {
        IdentityRequests::Services services;
        services.timeoutMs = ms;
        // The signature is built when a request asks for it, from the fixture's members as they
        // are then, so a test can still alter mHardware after SetUp. A build error becomes an
        // empty string, which stops the request from being sent.
        services.pcSign = [this] {
            pcsign::PcSignInputs inputs;
            inputs.hardware = &mHardware;
            inputs.clock = &mClock;
            inputs.config = &mConfig;
            std::string out;
            return pcsign::buildPcSign(inputs, out) == pcsign::PcSignError::None ? out : std::string();
        };
        return services;
    }

    // Appends in order of completion, with the tag telling which request an entry belongs to. The
    // vector is held by reference and must outlive the pending requests.
    IdentityRequests::Completion collect(std::vector<std::pair<int, IdentityAuthResponse>>& into, int tag) {
        return [&into, tag](const IdentityAuthResponse& r) { into.emplace_back(tag, r); };
    }

    static constexpr const char* kPartnerToken = "test-partner-token-xyz";
    static constexpr const char* kAccessToken = "test-access-bridge";

    vyx::test::LogFileCapture mLog;
    ConfigSystem mConfig;
    IdentityServicePeer mPeer;
    vyx::test::TempDir mCache;
    vyx::test::FakeHardware mHardware;
    // A clock that stands still makes the signed timestamp predictable, so the ts field can be
    // compared as a whole.
    vyx::test::FixedClock mClock{vyx::test::kGoldenSeconds};
    std::unique_ptr<IdentityRequests> mRequests;
};

TEST_F(IdentityRequestsTest, BothRequestsGetACodeAndAVerifiedSignature) {
    std::vector<std::pair<int, IdentityAuthResponse>> results;
    const int32_t first =
        mRequests->linkOnDevice(ServiceTestProcess::kernelQueue(), collect(results, 1), 1, kPartnerToken);
    const int32_t second =
        mRequests->getAuthCode(ServiceTestProcess::kernelQueue(), collect(results, 2), kAccessToken);
    EXPECT_EQ(second, first + 1);
    // Nothing has ticked the queue yet, so both requests must still be pending.
    EXPECT_EQ(mRequests->pendingCount(), 2u);
    ASSERT_TRUE(ServiceTestProcess::tickUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(mRequests->pendingCount(), 0u);
    for (const auto& [tag, r] : results) {
        EXPECT_TRUE(r.ok) << tag;
        EXPECT_EQ(r.authCode.rfind("code-", 0), 0u);
        EXPECT_FALSE(r.idToken.empty());
    }

    const auto link = mPeer.requestsTo("/connect/linking/ondevice");
    ASSERT_EQ(link.size(), 1u);
    EXPECT_TRUE(link[0]["pc_sign_valid"].get<bool>());
    EXPECT_EQ(link[0]["headers"]["xbox_pc_token"], kPartnerToken);
    const std::string linkQuery = link[0]["raw_query"];
    // rfind with position 0 is a prefix test. It fixes the parameter order and the escaping: the
    // space becomes %20, while the colon and slashes of the redirect address stay as they are. The
    // nonce differs per request, so the comparison stops before its value.
    EXPECT_EQ(linkQuery.rfind("client_id=test-client&response_type=code%20id_token"
                              "&redirect_uri=qrc:///html/login_successful.html&nonce=",
                              0),
              0u)
        << linkQuery;
    EXPECT_NE(linkQuery.find("&pc_sign="), std::string::npos);
    // The expected text is exactly 20 characters long, so this checks that external_party comes
    // last.
    EXPECT_EQ(linkQuery.substr(linkQuery.size() - 20), "&external_party=xbox");

    const auto code = mPeer.requestsTo("/connect/auth");
    ASSERT_EQ(code.size(), 1u);
    EXPECT_TRUE(code[0]["pc_sign_valid"].get<bool>());
    EXPECT_EQ(code[0]["query"]["access_token"], kAccessToken);
    // The partner token header belongs to the linking request only; the auth request carries its
    // access token in the query.
    EXPECT_FALSE(code[0]["headers"].contains("xbox_pc_token"));
    EXPECT_EQ(code[0]["pc_sign_payload"]["ts"], "2021-06-01 08:05:09:000");
    const std::string nonce = code[0]["query"]["nonce"];
    // Converting to a number and back must give the same text, which rules out leading zeros, a
    // plus sign or trailing characters: "007" would come back as "7".
    EXPECT_EQ(std::to_string(std::stol(nonce)), nonce); // a signed 32-bit decimal
}

TEST_F(IdentityRequestsTest, RejectedAndMalformedRepliesCompleteWithoutACode) {
    // Four ways to fail: a redirect with a code but no id token, a page instead of a redirect, a
    // redirect without a location, and a server error.
    ASSERT_TRUE(mPeer.queueReplies(
        "/connect/auth",
        {{{"status", 302}, {"headers", {{"Location", "qrc:///html/login_successful.html#code=code-only"}}}},
         {{"status", 200}, {"body", "a page"}},
         {{"status", 302}, {"headers", {{"X-Other", "1"}}}},
         {{"status", 500}, {"body", "broken"}}}));
    std::vector<std::pair<int, IdentityAuthResponse>> results;
    for (int i = 0; i < 4; ++i) {
        mRequests->getAuthCode(ServiceTestProcess::kernelQueue(), collect(results, i), kAccessToken);
        // One at a time, so that the queued replies go to the requests in order.
        ASSERT_TRUE(
            ServiceTestProcess::tickUntil([&] { return results.size() == static_cast<size_t>(i + 1); }));
    }
    EXPECT_EQ(results[0].second.authCode, "code-only");
    for (const auto& [tag, r] : results) {
        EXPECT_FALSE(r.ok) << tag;
        EXPECT_TRUE(r.idToken.empty()) << tag;
    }
    const std::string log = mLog.text();
    // The location is logged without its fragment. This match ends where the fragment would begin,
    // and the leak check in TearDown covers the code in it.
    EXPECT_NE(log.find("Received reply with statusCode: 302, body: , locationHeader: "
                       "qrc:///html/login_successful.html"),
              std::string::npos)
        << log;
    // Free text is shown by its size only: no rule can tell what in it is secret.
    EXPECT_NE(log.find("Received reply with statusCode: 200, body: (6 bytes, not shown), locationHeader: "),
              std::string::npos);
    EXPECT_NE(log.find("Received reply with statusCode: 500, body: (6 bytes, not shown)"), std::string::npos);
}

TEST_F(IdentityRequestsTest, RepliesAreMatchedByIdWhateverTheirOrder) {
    ASSERT_TRUE(mPeer.queueReplies("/connect/auth", {{{"delay_ms", 1500}}}));
    std::vector<std::pair<int, IdentityAuthResponse>> results;
    mRequests->getAuthCode(ServiceTestProcess::kernelQueue(), collect(results, 1), kAccessToken);
    // The delayed reply goes to whichever request arrives first, so the second is sent only once
    // the peer has seen the first. Otherwise the delay could hit the wrong one.
    ASSERT_TRUE(ServiceTestProcess::tickUntil([&] { return mPeer.requestsTo("/connect/auth").size() == 1; }));
    mRequests->getAuthCode(ServiceTestProcess::kernelQueue(), collect(results, 2), kAccessToken);
    ASSERT_TRUE(ServiceTestProcess::tickUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results[0].first, 2);
    EXPECT_EQ(results[1].first, 1);
    EXPECT_NE(results[0].second.authCode, results[1].second.authCode);
}

TEST_F(IdentityRequestsTest, ASilentServiceTimesOut) {
    // Replaces the instance from SetUp with one that gives up after 1500 ms; the wait below allows
    // far longer, so a slow machine doesn't fail the test.
    mRequests = std::make_unique<IdentityRequests>(servicesWithTimeout(1500));
    ASSERT_TRUE(mPeer.queueReplies("/connect/linking/ondevice", {{{"silent", true}}}));
    std::vector<std::pair<int, IdentityAuthResponse>> results;
    mRequests->linkOnDevice(ServiceTestProcess::kernelQueue(), collect(results, 1), 1, kPartnerToken);
    ASSERT_TRUE(ServiceTestProcess::tickUntil([&] { return results.size() == 1; }, {}, 30000));
    EXPECT_FALSE(results[0].second.ok);
    // The peer sends nothing here, so this 408 is made on the client's side when the time runs
    // out.
    EXPECT_NE(mLog.text().find("Received reply with statusCode: 408"), std::string::npos);
}

TEST_F(IdentityRequestsTest, NoRandomnessOrNoSignatureMeansNoRequest) {
    std::vector<std::pair<int, IdentityAuthResponse>> results;
    auth::setRandomSourceForTesting([](void*, size_t) { return false; });
    mRequests->getAuthCode(ServiceTestProcess::kernelQueue(), collect(results, 1), kAccessToken);
    // The normal source is back before the queue is ticked, yet the first request still fails, so
    // the randomness must be drawn within the call itself.
    auth::setRandomSourceForTesting(nullptr);
    // A disk size that can't be parsed makes the signature build fail, which leaves the second
    // request without a signature.
    mHardware.disks[0].sizeText = "not a size";
    mRequests->linkOnDevice(ServiceTestProcess::kernelQueue(), collect(results, 2), 1, kPartnerToken);
    EXPECT_TRUE(results.empty()); // completions run later, on the queue
    ASSERT_TRUE(ServiceTestProcess::tickUntil([&] { return results.size() == 2; }));
    EXPECT_FALSE(results[0].second.ok);
    EXPECT_FALSE(results[1].second.ok);
    EXPECT_TRUE(mPeer.requests().empty());
}

// A request that cannot reach the service fails at once, and the log says why: no address, or the
// address with the network's own error.
TEST_F(IdentityRequestsTest, AnUnreachableServiceFailsAtOnceWithTheReasonInTheLog) {
    // A port that was just found free has no listener, so connecting to it is refused instead of
    // timing out.
    const std::string refused = "http://127.0.0.1:" + std::to_string(vyx::test::freeLoopbackPort());
    struct Case {
        std::string base;
        std::string warning;
    };
    const Case cases[] = {
        {"", "Identity request not sent: no identity service address is configured (app.login.url)"},
        {refused, "HttpRequest send failed: msg=Connection refused url=" + refused + "/connect/auth status="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        // The same IdentityRequests serves both cases, so the address has to be read for each
        // request and not kept from construction.
        mConfig.set("app.login.url", c.base, ConfigScope::Application);
        std::vector<std::pair<int, IdentityAuthResponse>> results;
        mRequests->getAuthCode(ServiceTestProcess::kernelQueue(), collect(results, 1), kAccessToken);
        ASSERT_TRUE(ServiceTestProcess::tickUntil([&] { return results.size() == 1; }));
        EXPECT_FALSE(results[0].second.ok);
        // The log is polled while ticking, because the warning may be written later than the
        // completion runs.
        EXPECT_TRUE(ServiceTestProcess::tickUntil([&] {
            return mLog.text().find("\tWARN ") != std::string::npos &&
                   mLog.text().find(c.warning) != std::string::npos;
        })) << mLog.text();
    }
    EXPECT_TRUE(mPeer.requests().empty());
}

TEST_F(IdentityRequestsTest, ARepliesAfterTheOwnerIsGoneAreDropped) {
    ASSERT_TRUE(mPeer.queueReplies("/connect/auth", {{{"delay_ms", 500}}}));
    bool called = false;
    mRequests->getAuthCode(
        ServiceTestProcess::kernelQueue(), [&](const IdentityAuthResponse&) { called = true; }, kAccessToken);
    // Destroyed while its request is in flight. The request still reaches the peer, as the next
    // wait shows, but its completion must not run.
    mRequests.reset();
    ASSERT_TRUE(ServiceTestProcess::tickUntil([&] { return mPeer.requestsTo("/connect/auth").size() == 1; }));
    // The condition is never true, so this ticks for the full 1500 ms, well past the 500 ms delay,
    // and a late reply has time to arrive and be dropped.
    ServiceTestProcess::tickUntil([] { return false; }, {}, 1500);
    EXPECT_FALSE(called);
}

} // namespace
