/*
 * Tests the way from an authorization code to a session that keeps renewing itself. The first
 * tests call the parsing, delay and random functions directly. The AccessTokenTest fixture then
 * runs an AccessTokenCoordinator over the real HttpClient against a local peer, turning it with
 * update and recording what its listeners receive. Its clock is mNowNs, which moves only through
 * advanceMs, so scheduled work falls due exactly when a test says so. Two tests replace the
 * transport and answer the captured callbacks by hand. gConfigSystem is a global pointer to a
 * store owned by the running test, so it is cleared before that store goes away.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <QUrlQuery>
#include <nlohmann/json.hpp>

#include "account/auth/AccessTokenCoordinator.h"
#include "account/auth/SecureRandom.h"
#include "account/auth/TokenParsing.h"
#include "foundation/strings/StringUtils.h"
#include "online/http/HttpClient.h"
#include "shell/config/ConfigSystem.h"
#include "support/IdentityServicePeer.h"
#include "support/ServiceTestProcess.h"
#include "support/TokenLogScan.h"

using namespace vyx;
using domain::model::session::AccessToken;
using domain::model::session::LoginSession;
using services::settings::ConfigScope;
using services::settings::ConfigSystem;
using vyx::test::IdentityServicePeer;
using vyx::test::ServiceTestProcess;

namespace {

// Builds a three-part token in which only the middle part, the claims, is real. The one-letter
// header and signature are placeholders, so a test that expects success also shows that
// extractIdTokenData reads the claims without checking those two.
std::string idTokenWith(const nlohmann::json& claims) {
    return "h." +
           foundation::base64Encode(claims.dump(), foundation::Base64UrlSafe | foundation::Base64NoPadding) +
           ".s";
}

// A response is accepted only with a numeric lifetime and a refresh token. The lifetime arrives in
// seconds and is kept in milliseconds; where none could be used, -1000 is expected.
TEST(TokenParsing, TokenResponses) {
    ConfigSystem config;
    services::settings::gConfigSystem = &config;
    struct Case {
        std::string body;
        bool ok;
        int64_t expiresInMs;
    };
    // Has no outer braces, so that each case can append its own fields before closing the object.
    const std::string full = R"("access_token":"a","token_type":"Bearer","refresh_token":"r","id_token":"i")";
    // The lifetime 99999999999999999 would be about 1e20 ms, beyond the int64_t limit of about
    // 9.2e18, so it has to be refused and not wrapped. The case without a refresh token still
    // stores 5000, which shows that a filled field does not mean the response was accepted.
    const Case cases[] = {
        {"{" + full + R"(,"expires_in":3600})", true, 3600000},
        {"{" + full + "}", false, -1000},                        // no lifetime
        {"{" + full + R"(,"expires_in":"3600"})", false, -1000}, // lifetime of another type
        {"{" + full + R"(,"expires_in":99999999999999999})", false, -1000},
        {R"({"access_token":"a","token_type":"B","id_token":"i","expires_in":5})", false,
         5000}, // no refresh token
        {"not json", false, -1000},
        {"[1,2]", false, -1000},
        {"", false, -1000},
    };
    for (const Case& c : cases) {
        AccessToken token;
        EXPECT_EQ(auth::parseRequestTokensResponse(c.body, token), c.ok) << c.body;
        EXPECT_EQ(token.expiresInMs, c.expiresInMs) << c.body;
    }
    // The setting is in seconds and wins over the answer's own lifetime: 20 gives 20000 although
    // the response says 3600.
    config.set("qa.tokenExpireDuration", "20", ConfigScope::Application);
    AccessToken token;
    EXPECT_TRUE(auth::parseRequestTokensResponse("{" + full + R"(,"expires_in":3600})", token));
    EXPECT_EQ(token.expiresInMs, 20000);
    services::settings::gConfigSystem = nullptr;
}

// With several comma-separated ids the last becomes cid and the first becomes cidFirst; a single
// id leaves cidFirst alone. A cid that is not text empties the field but does not fail the token,
// whereas a token that cannot be decoded leaves the session as it was.
TEST(TokenParsing, IdTokenClaims) {
    struct Case {
        std::string idToken;
        bool ok;
        std::string cid;
        std::string cidFirst;
        bool invisible;
    };
    const Case cases[] = {
        {idTokenWith({{"cid", "one"}, {"login_as_invisible", true}}), true, "one", "keep", true},
        {idTokenWith({{"cid", "a,b,c"}}), true, "c", "a", false},
        {idTokenWith({{"cid", 5}}), true, "", "keep", false},
        {"no-dots-at-all", false, "old", "keep", false},
        {"h.!!!notbase64.s", false, "old", "keep", false},
        // "?>?" encodes with '-' and '_' in the URL-safe alphabet.
        {idTokenWith({{"cid", "?>?~~"}}), true, "?>?~~", "keep", false},
    };
    for (const Case& c : cases) {
        LoginSession session;
        // Starting values tell the outcomes apart: "old" or "keep" means the field was not
        // touched, an empty text means it was cleared.
        session.cid = "old";
        session.cidFirst = "keep";
        EXPECT_EQ(auth::extractIdTokenData(c.idToken, session), c.ok) << c.idToken;
        EXPECT_EQ(session.cid, c.cid) << c.idToken;
        EXPECT_EQ(session.cidFirst, c.cidFirst) << c.idToken;
        EXPECT_EQ(session.loginAsInvisible, c.invisible) << c.idToken;
    }
}

TEST(TokenParsing, RefreshDelay) {
    ConfigSystem config;
    services::settings::gConfigSystem = &config;
    // One hour is renewed 300000 ms before it ends: 3600000 - 300000 = 3300000. For 600000 the
    // same sum would give 300000, yet 600000 is expected, as it is for the unusable -1000.
    EXPECT_EQ(auth::refreshDelayMs(3600000), 3300000);
    EXPECT_EQ(auth::refreshDelayMs(600000), 600000);
    EXPECT_EQ(auth::refreshDelayMs(-1000), 600000);
    // The override is in seconds and may go below that 600000: 5 gives 5000.
    config.set("qa.tokenRefreshDuration", "5", ConfigScope::Application);
    EXPECT_EQ(auth::refreshDelayMs(3600000), 5000);
    services::settings::gConfigSystem = nullptr;
}

TEST(SecureRandom, VerifiersAndFailures) {
    std::string verifier;
    ASSERT_TRUE(auth::makePkceVerifier(verifier));
    // 43 characters is what 32 bytes take in base64 without padding, and also the shortest
    // verifier RFC 7636 allows.
    EXPECT_EQ(verifier.size(), 43u);
    std::string other;
    ASSERT_TRUE(auth::makePkceVerifier(other));
    EXPECT_NE(verifier, other);
    // RFC 7636 appendix B.
    EXPECT_EQ(auth::pkceChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // From here the random source reports failure. `verifier` still holds the good value from
    // above, so finding it empty proves that a failed call clears its output and leaves no old
    // verifier to be reused.
    auth::setRandomSourceForTesting([](void*, size_t) { return false; });
    int32_t nonce = 0;
    EXPECT_FALSE(auth::makeNonce(nonce));
    EXPECT_FALSE(auth::makePkceVerifier(verifier));
    EXPECT_TRUE(verifier.empty());
    // The source outlives this test, so the real one has to be put back; the last check shows that
    // it works again.
    auth::setRandomSourceForTesting(nullptr);
    EXPECT_TRUE(auth::makeNonce(nonce));
}

// The coordinator against the stand-in, on a manual steady clock.
class AccessTokenTest : public ::testing::Test {
protected:
    // The order matters: the client settings are stored before the config becomes global, and
    // HttpClient is initialised before the coordinator that sends through it is created.
    void SetUp() override {
        ServiceTestProcess::instance();
        ASSERT_TRUE(mLog.ok());
        settings().set("app.clientId", IdentityServicePeer::kClientId, ConfigScope::Application);
        settings().set("app.clientSecret.production", IdentityServicePeer::kClientSecret,
                       ConfigScope::Application);
        services::settings::gConfigSystem = &mConfig;
        ASSERT_TRUE(mPeer.running());
        mConfig.set("app.login.url", mPeer.baseUrl(), ConfigScope::Application);
        services::HttpClient client;
        client.callbackQueue = ServiceTestProcess::queue("http-wait");
        client.caCertificates = {mPeer.caPem()};
        client.factoryOptions.cacheDirectory = mCache.path();
        // The peer runs locally, so a proxy configured on the machine must not get between it and
        // the client.
        client.factoryOptions.proxyResolver = [](const QNetworkProxyQuery&) {
            return QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)};
        };
        client.init();

        AccessTokenCoordinator::Services services;
        services.steadyNowNs = [this] { return mNowNs.load(); };
        mCoordinator = std::make_unique<AccessTokenCoordinator>(services);
        mCoordinator->setWorkQueue(ServiceTestProcess::kernelQueue());
        // The listeners only record. mLastToken is a copy of the token, so tests can compare it
        // with what the coordinator holds later.
        mCoordinator->addLoginCompleteListener([this](const LoginSession& s) {
            ++mLogins;
            mLastSession = s;
            if (s.accessToken) {
                mLastToken = *s.accessToken;
            }
        });
        mCoordinator->addSessionRefreshedListener([this](const LoginSession& s) {
            ++mRefreshes;
            mLastToken = *s.accessToken;
        });
        mCoordinator->addErrorListener([this](AccessTokenError e) { mErrors.push_back(e); });
    }

    // The coordinator goes before the HTTP client it uses. The log is scanned after both have shut
    // down, so what they write while closing is covered as well.
    void TearDown() override {
        mCoordinator.reset();
        services::HttpClient::term();
        // No token, code or secret reached the log file.
        std::vector<std::string> secrets = {"test-access-", "test-refresh-", kCode, kVerifier,
                                            IdentityServicePeer::kClientSecret};
        secrets.insert(secrets.end(), mExtraSecrets.begin(), mExtraSecrets.end());
        EXPECT_TRUE(mLog.leaked(secrets).empty()) << mLog.text();
        services::settings::gConfigSystem = nullptr;
    }

    // The secrets table is read once per process, so every test writes the same values to the
    // store that is installed when it is first read.
    ConfigSystem& settings() { return mConfig; }

    // Runs update on every turn until `done` holds or `ms` has passed. Waiting here does not move
    // the coordinator's clock, so it cannot by itself make a refresh due.
    bool tickUntil(const std::function<bool()>& done, int ms = 20000) {
        return ServiceTestProcess::tickUntil(
            done, [this] { mCoordinator->update(); }, ms);
    }
    void advanceMs(int64_t ms) { mNowNs += ms * 1'000'000; }
    // The wait also ends on an error, so a failed sign-in shows at once and not after the full
    // wait. An ASSERT inside a helper leaves only the helper; the calling test goes on. A
    // successful sign-in accounts for one token request, which the later counts include.
    void signIn(const std::string& verifier = kVerifier) {
        mCoordinator->requestAccessToken(AuthData{kCode, mCodeIdToken, verifier});
        ASSERT_TRUE(tickUntil([this] { return mLogins > 0 || !mErrors.empty(); }));
        ASSERT_EQ(mLogins, 1);
    }
    size_t tokenRequests() { return mPeer.requestsTo("/connect/token").size(); }

    static constexpr const char* kCode = "test-code-4711";
    static constexpr const char* kVerifier = "test-verifier-0123456789abcdefghijklmnopqrstu";

    vyx::test::LogFileCapture mLog;
    ConfigSystem mConfig;
    IdentityServicePeer mPeer;
    vyx::test::TempDir mCache;
    // Starts at 1000 s, counted in nanoseconds, and not at zero.
    std::atomic<int64_t> mNowNs{1'000'000'000'000};
    std::unique_ptr<AccessTokenCoordinator> mCoordinator;
    std::string mCodeIdToken = idTokenWith({{"cid", "first,second,third"}, {"login_as_invisible", true}});
    int mLogins = 0;
    int mRefreshes = 0;
    std::vector<AccessTokenError> mErrors;
    LoginSession mLastSession;
    AccessToken mLastToken;
    std::vector<std::string> mExtraSecrets;
};

TEST_F(AccessTokenTest, CodeIsExchangedForASession) {
    signIn();
    EXPECT_EQ(mCoordinator->stateName(), "accessTokenRefresh");
    EXPECT_EQ(mLastSession.authCode, kCode);
    // The code's id token carries "first,second,third", so the last entry is the cid and the first
    // one is cidFirst.
    EXPECT_EQ(mLastSession.cid, "third");
    EXPECT_EQ(mLastSession.cidFirst, "first");
    EXPECT_TRUE(mLastSession.loginAsInvisible);
    EXPECT_EQ(mLastSession.loginSessionId.size(), 36u);
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with".
    EXPECT_EQ(mLastToken.accessToken.rfind("test-access-", 0), 0u);
    EXPECT_EQ(mLastToken.idToken, mCodeIdToken); // the one delivered with the code
    EXPECT_EQ(mLastToken.expiresInMs, 3600000);
    EXPECT_EQ(mCoordinator->refreshPeriodMs(), 3300000);

    const auto requests = mPeer.requestsTo("/connect/token");
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["headers"]["content-type"], "application/x-www-form-urlencoded");
    const std::string agent = request["headers"]["user-agent"];
    EXPECT_EQ(agent.size(), 51u);
    EXPECT_EQ(agent.rfind("Mozilla/5.0", 0), 0u);
    EXPECT_NE(agent.find("10.6.0.00000"), std::string::npos);
    const std::string body = request["body"];
    // Compared as a whole, so the order of the fields and the unescaped redirect address are part
    // of what is checked.
    EXPECT_EQ(body, std::string("grant_type=authorization_code&code=") + kCode +
                        "&code_verifier=" + kVerifier +
                        "&client_id=test-client&client_secret=test-client-secret"
                        "&redirect_uri=qrc:///html/login_successful.html");
}

// Without a verifier the field has to be absent altogether, not sent with an empty value.
TEST_F(AccessTokenTest, EmptyVerifierIsLeftOutOfTheForm) {
    signIn("");
    const std::string body = mPeer.requestsTo("/connect/token")[0]["body"];
    EXPECT_EQ(body.find("code_verifier"), std::string::npos);
}

TEST_F(AccessTokenTest, RefreshRunsOnScheduleAndReplacesTheTokens) {
    signIn();
    const std::string firstAccess = mLastToken.accessToken;
    // Stops one millisecond short of the 3300000 ms period. The 20 rounds give a refresh sent too
    // early the chance to show up before the count is checked.
    advanceMs(3300000 - 1);
    for (int i = 0; i < 20; ++i) {
        ServiceTestProcess::runKernelItems();
        mCoordinator->update();
    }
    EXPECT_EQ(tokenRequests(), 1u); // not due yet
    // This last millisecond reaches the period exactly, which already has to be enough for the
    // refresh.
    advanceMs(1);
    ASSERT_TRUE(tickUntil([this] { return mRefreshes == 1; }));
    const auto refresh = mPeer.requestsTo("/connect/token")[1];
    const std::string body = refresh["body"];
    EXPECT_EQ(body.rfind("client_id=test-client&grant_type=refresh_token&refresh_token=test-refresh-", 0),
              0u);
    EXPECT_NE(body.find("&client_secret=test-client-secret"), std::string::npos);
    EXPECT_EQ(refresh["headers"].value("user-agent", "").find("Pallack"), std::string::npos);
    EXPECT_NE(mLastToken.accessToken, firstAccess);
    EXPECT_NE(mLastToken.idToken, mCodeIdToken); // the refresh answer's id token
    ASSERT_TRUE(tickUntil([this] { return mCoordinator->refreshPeriodMs() == 3300000; }));
    EXPECT_EQ(mCoordinator->session().accessToken->accessToken, mLastToken.accessToken);
}

// The wait doubles after each failed refresh, from 1000 up to 32000 ms, and the seventh failure
// ends the session. The replies are queued after signIn, since the code exchange uses the same
// path and would otherwise take the first 503.
TEST_F(AccessTokenTest, RefreshBacksOffOnServerErrorsThenGivesUp) {
    signIn();
    nlohmann::json failures = nlohmann::json::array();
    for (int i = 0; i < 7; ++i) {
        failures.push_back({{"status", 503}, {"body", "busy"}});
    }
    ASSERT_TRUE(mPeer.queueReplies("/connect/token", failures));
    mCoordinator->retrieveRefreshToken();
    std::vector<int64_t> delays;
    for (int attempt = 0; attempt < 6; ++attempt) {
        ASSERT_TRUE(tickUntil([&] { return mCoordinator->retryCount() == attempt + 1; })) << attempt;
        // 1000 << attempt gives 1000 for attempt 0, 4000 for attempt 2 and 32000 for attempt 5.
        ASSERT_TRUE(tickUntil([&] { return mCoordinator->refreshPeriodMs() == (int64_t{1000} << attempt); }));
        delays.push_back(mCoordinator->refreshPeriodMs());
        // Moves the clock by exactly the announced wait, which makes the next try due. After the
        // sixth round this sends the seventh refresh, whose failure raises the error awaited
        // below.
        advanceMs(delays.back());
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000}));
    ASSERT_TRUE(tickUntil([this] { return !mErrors.empty(); }));
    EXPECT_EQ(mErrors, std::vector<AccessTokenError>{AccessTokenError::RefreshGaveUp});
    EXPECT_EQ(mCoordinator->stateName(), "idle");
    EXPECT_EQ(mCoordinator->session().accessToken, nullptr);
    // One request for the code exchange, one for the first refresh and six for its retries.
    EXPECT_EQ(tokenRequests(), 8u);
}

TEST_F(AccessTokenTest, ASuccessResetsTheRetryCount) {
    signIn();
    // Only two failures are queued, so the third refresh gets the peer's normal answer. It is
    // reached after waits of 1000 and 2000 ms.
    ASSERT_TRUE(mPeer.queueReplies("/connect/token", {{{"status", 500}}, {{"status", 502}}}));
    mCoordinator->retrieveRefreshToken();
    ASSERT_TRUE(tickUntil([&] { return mCoordinator->retryCount() == 1; }));
    advanceMs(1000);
    ASSERT_TRUE(tickUntil([&] { return mCoordinator->retryCount() == 2; }));
    advanceMs(2000);
    ASSERT_TRUE(tickUntil([&] { return mRefreshes == 1; }));
    EXPECT_EQ(mCoordinator->retryCount(), 0);
    EXPECT_TRUE(mErrors.empty());
}

// The peer holds back its answer for 1500 ms of real time while the manual clock runs through
// further periods of 1000 ms. The advances add up to 5000 ms, well below the wait after which a
// request is abandoned in the next test.
TEST_F(AccessTokenTest, ARefreshNeverOverlapsAnOutstandingOne) {
    mConfig.set("qa.tokenRefreshDuration", "1", ConfigScope::Application);
    signIn();
    EXPECT_EQ(mCoordinator->refreshPeriodMs(), 1000);
    ASSERT_TRUE(mPeer.queueReplies("/connect/token", {{{"delay_ms", 1500}}}));
    advanceMs(1000);
    ASSERT_TRUE(tickUntil([this] { return mCoordinator->refreshOutstanding(); }));
    // The period passes several times while the answer is outstanding.
    for (int i = 0; i < 5; ++i) {
        advanceMs(1000);
        ServiceTestProcess::runKernelItems();
        mCoordinator->update();
        mCoordinator->update();
    }
    ASSERT_TRUE(tickUntil([this] { return mRefreshes == 1; }));
    // One exchange and one refresh. The clock stands still during the last wait, so no further
    // refresh falls due after the answer.
    EXPECT_EQ(tokenRequests(), 2u);
}

TEST_F(AccessTokenTest, ARefreshThatNeverEndsIsAbandonedAfterABoundedWait) {
    // A transport that takes the request and never answers.
    std::vector<services::ResponseCallback> pending;
    AccessTokenCoordinator::Services services;
    services.steadyNowNs = [this] { return mNowNs.load(); };
    // Keeps each callback uncalled and returns its position counted from 1 as the request id.
    // `pending` is declared before the coordinator and so outlives the function that refers to it.
    services.send = [&pending](services::HttpRequest, foundation::WorkQueueHandle,
                               services::ResponseCallback callback) {
        pending.push_back(std::move(callback));
        return static_cast<int32_t>(pending.size());
    };
    AccessTokenCoordinator stalled(services);
    // With these settings the coordinator signs in without an exchange, so nothing has gone
    // through `send` yet and pending[0] will be the first refresh.
    mConfig.set("qa.accessToken", "stall-token", ConfigScope::Application);
    mConfig.set("qa.tokenType", "Bearer", ConfigScope::Application);
    mConfig.set("qa.expiresIn", "3600", ConfigScope::Application);
    mConfig.set("qa.refreshToken", "stall-refresh", ConfigScope::Application);
    mConfig.set("qa.idToken", "h.e30.s", ConfigScope::Application);
    stalled.requestAccessToken(AuthData{});
    stalled.update();
    ASSERT_EQ(stalled.stateName(), "accessTokenRefresh");

    struct Step {
        int64_t advanceMs; // on the coordinator's clock before asking for a refresh
        size_t requests;   // sent so far
    };
    // The first request is sent at 0 and still stands at 14000 and 29000 ms; at 30001 a second one
    // replaces it. That one still stands after 29000 ms and is replaced after exactly 30000, so
    // the bound is reached at 30000 ms at the latest.
    const Step steps[] = {{0, 1}, {0, 1}, {14000, 1}, {15000, 1}, {1001, 2}, {29000, 2}, {1000, 3}};
    for (const Step& step : steps) {
        advanceMs(step.advanceMs);
        stalled.retrieveRefreshToken();
        stalled.update();
        EXPECT_EQ(pending.size(), step.requests) << step.advanceMs;
        EXPECT_TRUE(stalled.refreshOutstanding());
    }
    // A forgotten request's late answer is not taken for the current one.
    pending[0](services::HttpRequest{}, services::HttpResponse{});
    // The empty response would count as a failure if it were accepted, so a retry count of 0 shows
    // that it was dropped.
    stalled.update();
    EXPECT_TRUE(stalled.refreshOutstanding());
    EXPECT_EQ(stalled.retryCount(), 0);
    // The current one's answer is.
    pending[2](services::HttpRequest{}, services::HttpResponse{});
    // Three requests were sent, so pending[2] is the current one. Its empty response is taken as a
    // failed refresh and raises the retry count to 1.
    stalled.update();
    EXPECT_FALSE(stalled.refreshOutstanding());
    EXPECT_EQ(stalled.retryCount(), 1);
}

// Covers an HTTP error, a body that is not JSON and a response without a refresh token. All cases
// share one coordinator, so each one also shows that a new sign-in can start after the failure
// before it.
TEST_F(AccessTokenTest, TokenRequestFailuresEndInIdle) {
    struct Case {
        nlohmann::json reply;
        AccessTokenError expected;
    };
    const Case cases[] = {
        {{{"status", 500}, {"body", "oops"}}, AccessTokenError::TokenRequestFailed},
        {{{"body", "{not json"}}, AccessTokenError::ResponseNotUsable},
        {{{"body", R"({"access_token":"test-access-x","token_type":"B","expires_in":1,"id_token":"i"})"}},
         AccessTokenError::ResponseNotUsable},
    };
    for (const Case& c : cases) {
        // Without this the wait below would end at once on the previous case's error.
        mErrors.clear();
        ASSERT_TRUE(mPeer.queueReplies("/connect/token", {c.reply}));
        mCoordinator->requestAccessToken(AuthData{kCode, mCodeIdToken, kVerifier});
        ASSERT_TRUE(tickUntil([this] { return !mErrors.empty(); }));
        EXPECT_EQ(mErrors, std::vector<AccessTokenError>{c.expected}) << c.reply.dump();
        EXPECT_EQ(mCoordinator->stateName(), "idle");
    }
    EXPECT_EQ(mLogins, 0);
}

TEST_F(AccessTokenTest, ASilentServiceTimesOut) {
    ASSERT_TRUE(mPeer.queueReplies("/connect/token", {{{"silent", true}}}));
    // The HTTP timeout runs in real time and not on mNowNs, so it is measured with the real clock.
    // The lower bound of 9 s shows that the request was really waited for and did not fail at
    // once.
    const auto begin = std::chrono::steady_clock::now();
    mCoordinator->requestAccessToken(AuthData{kCode, mCodeIdToken, kVerifier});
    // Allows 40 s in place of the default 20, since the timeout itself takes up part of the wait.
    ASSERT_TRUE(tickUntil([this] { return !mErrors.empty(); }, 40000));
    EXPECT_EQ(mErrors, std::vector<AccessTokenError>{AccessTokenError::TokenRequestFailed});
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(9));
}

// A configured access token replaces the exchange, so the peer sees no request. The auth code is
// still recorded, but cid stays empty although the id token passed with the code contains one.
TEST_F(AccessTokenTest, TestTokenSkipsTheExchange) {
    mConfig.set("qa.accessToken", "test-access-override", ConfigScope::Application);
    mConfig.set("qa.expiresIn", "120", ConfigScope::Application);
    mConfig.set("qa.refreshToken", "test-refresh-override", ConfigScope::Application);
    mCoordinator->requestAccessToken(AuthData{kCode, mCodeIdToken, kVerifier});
    ASSERT_TRUE(tickUntil([this] { return mLogins == 1; }));
    EXPECT_EQ(mLastToken.accessToken, "test-access-override");
    EXPECT_EQ(mLastToken.expiresInMs, 120000);
    EXPECT_EQ(mLastSession.authCode, kCode);
    EXPECT_TRUE(mLastSession.cid.empty());
    EXPECT_EQ(mLastSession.loginSessionId.size(), 36u);
    EXPECT_EQ(tokenRequests(), 0u);
}

// An exchange given up (or replaced by a newer code) ends with its HTTP request, and its late
// answer, good or bad, neither completes nor fails the exchange that follows.
TEST_F(AccessTokenTest, AGivenUpExchangeNeitherCompletesNorFailsTheNextOne) {
    std::vector<services::ResponseCallback> pending;
    std::vector<std::string> codes;
    std::vector<int32_t> cancelled;
    AccessTokenCoordinator::Services services;
    services.steadyNowNs = [this] { return mNowNs.load(); };
    services.send = [&](services::HttpRequest request, foundation::WorkQueueHandle,
                        services::ResponseCallback callback) {
        // Keeps the form up to the verifier, for example
        // "grant_type=authorization_code&code=code-old", which is enough to tell the two exchanges
        // apart.
        codes.push_back(request.body.substr(0, request.body.find("&code_verifier")));
        pending.push_back(std::move(callback));
        // Ids count from 1 while `pending` counts from 0: the old exchange is id 1 and pending[0],
        // the new one id 2 and pending[1].
        return static_cast<int32_t>(pending.size());
    };
    services.cancel = [&](int32_t id) { cancelled.push_back(id); };
    AccessTokenCoordinator coordinator(services);
    int logins = 0;
    std::string signedInCode;
    std::vector<AccessTokenError> errors;
    coordinator.addLoginCompleteListener([&](const LoginSession& s) {
        ++logins;
        signedInCode = s.authCode;
    });
    coordinator.addErrorListener([&](AccessTokenError e) { errors.push_back(e); });
    // Delivers an answer to one captured request and gives the coordinator two turns to act on it.
    // The body is usable in every case, so the status alone decides between a good answer and a
    // bad one.
    const auto answer = [&](size_t index, int32_t status) {
        services::HttpResponse response;
        response.statusCode = status;
        response.body = R"({"access_token":"test-access-late","token_type":"Bearer","expires_in":60,)"
                        R"("refresh_token":"test-refresh-late","id_token":"h.e30.s"})";
        pending[index](services::HttpRequest{}, response);
        coordinator.update();
        coordinator.update();
    };

    enum class End { Cancelled, Replaced };
    // Runs all four pairs of how the old exchange ends and what its late answer says. The
    // coordinator is kept across the rounds, so from the second one on the exchange starts from a
    // signed-in state.
    for (const End end : {End::Cancelled, End::Replaced}) {
        for (const int32_t lateStatus : {200, 500}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(end)) + " " + std::to_string(lateStatus));
            // Emptying `pending` also restarts the ids at 1, which the checks on `cancelled`
            // depend on.
            pending.clear();
            codes.clear();
            cancelled.clear();
            logins = 0;
            errors.clear();
            coordinator.requestAccessToken(AuthData{"code-old", mCodeIdToken, kVerifier});
            coordinator.update();
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_TRUE(coordinator.exchanging());
            if (end == End::Cancelled) {
                coordinator.cancelAccessTokenRequest();
                coordinator.update();
                EXPECT_EQ(coordinator.stateName(), "idle");
                EXPECT_FALSE(coordinator.exchanging());
            }
            // In the Replaced rounds nothing was cancelled before this call, so the new request
            // itself has to give up the old one.
            coordinator.requestAccessToken(AuthData{"code-new", mCodeIdToken, kVerifier});
            coordinator.update();
            ASSERT_EQ(pending.size(), 2u);
            // Either way the old request is cancelled exactly once: after an explicit cancel, the
            // new request must not cancel it again.
            EXPECT_EQ(cancelled, std::vector<int32_t>{1});
            EXPECT_NE(codes[1].find("code=code-new"), std::string::npos) << codes[1];

            // The old callback is still called, as a transport may do when the answer was already
            // on its way. The coordinator has to ignore it and keep waiting for the new exchange.
            answer(0, lateStatus);
            EXPECT_EQ(logins, 0);
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(coordinator.stateName(), "retrieveAccessToken");
            answer(1, 200);
            EXPECT_EQ(logins, 1);
            EXPECT_EQ(signedInCode, "code-new");
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(coordinator.stateName(), "accessTokenRefresh");
            // Nothing is under way any more: a cancel now leaves the session alone.
            coordinator.cancelAccessTokenRequest();
            coordinator.update();
            EXPECT_EQ(coordinator.stateName(), "accessTokenRefresh");
            // Still only the old request: the finished exchange must not be cancelled afterwards.
            EXPECT_EQ(cancelled, std::vector<int32_t>{1});
        }
    }
}

} // namespace
