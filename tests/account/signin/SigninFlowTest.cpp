// The "Auth" component through its state machines: the identity stand-in on loopback answers the
// token requests, a window without a screen stands in for the main window and the tests play the
// page's part through the object it talks to.
#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

#include "FakeWindow.h"
#include "account/auth/SecureRandom.h"
#include "account/model/AuthMessages.h"
#include "account/model/AuthModels.h"
#include "account/signin/AuthComponent.h"
#include "account/signin/AuthProxy.h"
#include "account/signin/AuthViewController.h"
#include "account/signin/LogoutCoordinator.h"
#include "foundation/datastore/DataStore.h"
#include "foundation/strings/StringUtils.h"
#include "online/http/HttpClient.h"
#include "online/webprofile/ICookieJar.h"
#include "shell/config/ConfigSystem.h"
#include "support/IdentityServicePeer.h"
#include "support/RecordingLogger.h"
#include "support/RecordingTelemetry.h"
#include "support/ServiceTestProcess.h"
#include "support/TokenLogScan.h"
#include "ui/windowing/WindowMessages.h"

using namespace vyx;
using components::auth::AuthComponent;
using components::auth::AuthViewController;
using domain::messages::auth::AccountAuthRequest;
using domain::messages::auth::AccountAuthReset;
using domain::messages::auth::AccountAuthUpdate;
using domain::messages::auth::AccountLinkRequest;
using domain::messages::auth::AccountLogoutRequest;
using domain::messages::auth::AccountSignInCancel;
using domain::messages::auth::AccountSignOutCompleted;
using domain::messages::auth::AccountTokenRefreshRequest;
using domain::messages::ui::ShowErrorDialog;
using domain::model::auth::AuthInfo;
using foundation::messaging::MessagePtr;
using foundation::messaging::payloadOf;
using services::settings::ConfigScope;
using services::settings::ConfigSystem;
using vyx::test::IdentityServicePeer;
using vyx::test::ServiceTestProcess;

namespace {

// Puts the claims in the middle of a three-part token as URL-safe base64 without padding. The
// outer parts are the fixed letters h and s, so the token carries no real signature.
std::string idTokenWith(const nlohmann::json& claims) {
    return "h." +
           foundation::base64Encode(claims.dump(), foundation::Base64UrlSafe | foundation::Base64NoPadding) +
           ".s";
}

// Keeps checkpoint names in the order they were sent, so a test can compare a whole path with one
// list. Reading copies the list under the lock that sending takes, so the copy stays stable while
// it is compared.
class CheckpointTelemetry : public vyx::test::RecordingTelemetry {
public:
    void sendCheckpoint(const foundation::TelemetryEvent& event) override {
        std::lock_guard<std::mutex> lock(mMutex);
        checkpoints.push_back(event.attributes.getString("checkpoint"));
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mMutex);
        return checkpoints;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> checkpoints;
};

// Stores no cookies; it only counts how often it was told to save or to clear.
class CountingJar : public services::qtUtils::ICookieJar {
public:
    void save() override { ++saves; }
    void clear() override { ++clears; }
    int saves = 0;
    int clears = 0;
};

// Decodes percent-encoding, so the result can be compared with the plain value. A missing name
// gives an empty string, and a value in the fragment is not found.
std::string queryValue(const std::string& url, const char* name) {
    return QUrlQuery(QUrl(QString::fromStdString(url)))
        .queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded)
        .toStdString();
}

class SignInFlowTest : public ::testing::Test {
protected:
    // The configuration, the HTTP client, the store and the cookie jar are in place before the
    // component is built. The globals set here only borrow members of the fixture, which is why
    // TearDown must reset them.
    void SetUp() override {
        ServiceTestProcess::instance();
        ASSERT_TRUE(mLog.ok());
        mConfig.set("app.clientId", IdentityServicePeer::kClientId, ConfigScope::Application);
        mConfig.set("app.clientSecret.production", IdentityServicePeer::kClientSecret,
                    ConfigScope::Application);
        services::settings::gConfigSystem = &mConfig;
        ASSERT_TRUE(mPeer.running());
        mConfig.set("app.login.url", mPeer.baseUrl(), ConfigScope::Application);
        services::HttpClient client;
        client.callbackQueue = ServiceTestProcess::queue("http-wait");
        client.caCertificates = {mPeer.caPem()};
        client.factoryOptions.cacheDirectory = mCache.path();
        // Answers "no proxy" for every query, so proxy settings of the machine cannot divert the
        // loopback requests.
        client.factoryOptions.proxyResolver = [](const QNetworkProxyQuery&) {
            return QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)};
        };
        client.init();
        mStore = foundation::DataStore::create();
        // The global is a plain pointer; mStore keeps the ownership until TearDown hands it to
        // destroy().
        foundation::gDataStore = mStore.get();
        services::qtUtils::setProcessCookieJar(&mJar);

        AuthComponent::Services services;
        // Fixed answers make the page address predictable: the page test expects this signature in
        // "pc_sign", and "de" as the locale "de_DE".
        services.authCode.pcSign = [] { return std::string("test-pc-sign"); };
        services.authCode.language = [] { return std::string("de"); };
        mComponent = std::make_unique<AuthComponent>(services);
        mComponent->attach(ServiceTestProcess::kernelQueue());
        // The component is given the window before it is told that the application is ready.
        post(domain::messages::ui::MainWindowReady{mWindow});
        post(Ready{});
    }

    // The component goes first, while everything it uses still exists. The event loop then runs
    // for 50 ms, as its condition never holds, and only after that are the client and the globals
    // taken down. The log is scanned near the end so that lines written during shutdown are
    // covered too.
    void TearDown() override {
        mComponent->detach();
        mComponent.reset();
        // Pages are destroyed by the event loop.
        ServiceTestProcess::tickUntil([] { return false; }, {}, 50);
        services::HttpClient::term();
        services::qtUtils::setProcessCookieJar(nullptr);
        foundation::gDataStore = nullptr;
        foundation::DataStore::destroy(std::move(mStore));
        // The first two entries are prefixes, so one entry covers every token that starts with it.
        std::vector<std::string> secrets = {"test-access-", "test-refresh-",
                                            kPartnerToken,  kCode,
                                            kPageCode,      IdentityServicePeer::kClientSecret};
        // Added only when a test stored one: an empty string is contained in any text and would
        // say nothing about a leak.
        if (!mVerifier.empty()) {
            secrets.push_back(mVerifier);
        }
        EXPECT_TRUE(mLog.leaked(secrets).empty()) << mLog.text();
        services::settings::gConfigSystem = nullptr;
    }

    // Carries no data; the type id is all there is to this message.
    struct Ready {
        static constexpr uint64_t kTypeId = domain::messages::qt::kQtApplicationReadyTypeId;
    };

    // A failed assertion here leaves only this helper. The test is marked as failed, but its body
    // runs on.
    template <typename T>
    void post(T payload) {
        ASSERT_TRUE(mComponent->inbox().post(foundation::messaging::makeMessage(std::move(payload))));
    }

    // Moves the answers out of the outbox after each step. They add up in mSent until a test
    // clears it.
    void tick() {
        mComponent->tick();
        for (auto& m : mComponent->outbox().takeAll()) {
            mSent.push_back(m);
        }
    }
    // Runs tick() while it waits, so the component moves on and conditions that look at mSent can
    // become true.
    bool tickUntil(const std::function<bool()>& done, int ms = 30000) {
        return ServiceTestProcess::tickUntil(
            done, [this] { tick(); }, ms);
    }
    // Used mainly to show that something does not happen, where there is no condition to wait for.
    // Each round runs the kernel queue, then the component, then pending Qt events for up to 5 ms,
    // so the default spends at most about 150 ms on Qt events.
    void settle(int rounds = 30) {
        for (int i = 0; i < rounds; ++i) {
            ServiceTestProcess::runKernelItems();
            tick();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }

    // Copies the payloads of one type in sending order and skips other messages. The result can be
    // empty, so callers wait for a message before they use back().
    template <typename T>
    std::vector<T> sent() const {
        std::vector<T> out;
        for (const auto& m : mSent) {
            if (const T* p = payloadOf<T>(m)) {
                out.push_back(*p);
            }
        }
        return out;
    }
    std::vector<uint64_t> sentTypes() const {
        std::vector<uint64_t> out;
        for (const auto& m : mSent) {
            out.push_back(m->typeId());
        }
        return out;
    }
    // Gives null once the record has left the store, which is how the tests see that a session was
    // removed.
    std::shared_ptr<const AuthInfo> authInfo(uint64_t key) const { return mStore->get<AuthInfo>(key); }
    // Counts within mSent, so clearing that list sets this back to zero.
    size_t updates() const { return sent<AccountAuthUpdate>().size(); }

    // Waits for the sign-in page and returns it.
    AuthViewController* waitForSignInPage() {
        // Stays null if the wait runs out. The expectation below does not end the test, so callers
        // check the result before using it.
        AuthViewController* view = nullptr;
        EXPECT_TRUE(tickUntil([&] { return (view = mComponent->authCodeCoordinator().view()) != nullptr; }));
        return view;
    }

    // Hands over a code together with an identity token, which needs no page. It waits for one
    // update more than there were before, so it can be called again in the same test. Its
    // assertions leave only this helper.
    void signInSilently() {
        const size_t before = updates();
        post(AccountAuthRequest{kCode, mIdToken});
        ASSERT_TRUE(tickUntil([&] { return updates() > before; }));
        const auto update = sent<AccountAuthUpdate>().back();
        ASSERT_EQ(update.status, 0);
        ASSERT_TRUE(authInfo(update.authInfoKey) && authInfo(update.authInfoKey)->loggedIn);
    }

    // The two codes differ so that a token request or a stored record shows which one was used.
    // TearDown looks for all three values in the log.
    static constexpr const char* kCode = "test-code-silent-31";
    static constexpr const char* kPageCode = "test-code-page-77";
    static constexpr const char* kPartnerToken = "partner-secret-token-5521";

    // Members are destroyed in reverse order, so the log capture, being first, outlives the rest.
    vyx::test::LogFileCapture mLog;
    ConfigSystem mConfig;
    IdentityServicePeer mPeer;
    vyx::test::TempDir mCache;
    std::unique_ptr<foundation::DataStore> mStore;
    CheckpointTelemetry mTelemetry;
    CountingJar mJar;
    std::shared_ptr<vyx::test::FakeWindow> mWindow = std::make_shared<vyx::test::FakeWindow>();
    std::unique_ptr<AuthComponent> mComponent;
    std::vector<MessagePtr> mSent;
    // The "cid" claim lists two values; the first test expects the record to hold the last one,
    // "two".
    std::string mIdToken = idTokenWith({{"cid", "one,two"}, {"login_as_invisible", false}});
    // Filled by tests that open a page, so that TearDown can look for the verifier in the log.
    std::string mVerifier;
};

// Covers the path without a page from request to stored session: one token request, one cookie
// save, and a token kept alive afterwards.
TEST_F(SignInFlowTest, AHandedOverCodeSignsInWithoutAPage) {
    signInSilently();
    const auto info = authInfo(sent<AccountAuthUpdate>().back().authInfoKey);
    EXPECT_EQ(info->authCode, kCode);
    EXPECT_EQ(info->cid, "two");
    EXPECT_EQ(info->accessToken.rfind("test-access-", 0), 0u);
    // In milliseconds, so the token lasts one hour.
    EXPECT_EQ(info->expiresInMs, 3600000);
    EXPECT_EQ(mWindow->delegatesSet, 0); // no page
    const auto tokens = mPeer.requestsTo("/connect/token");
    ASSERT_EQ(tokens.size(), 1u);
    // The code did not come from a page of this component, so there is no verifier to send with
    // it.
    EXPECT_EQ(tokens[0]["body"].get<std::string>().find("code_verifier"), std::string::npos);
    // The page path has "auth_show" and "auth_hide" between the first two; their absence again
    // shows that no page was used.
    EXPECT_EQ(mTelemetry.taken(),
              (std::vector<std::string>{"login_start", "auth_retrieved", "login_complete"}));
    EXPECT_EQ(mJar.saves, 1);
    EXPECT_EQ(mComponent->accessTokenCoordinator().stateName(), "accessTokenRefresh");

    // A second sign-in replaces the record: the store never holds two of this component's.
    const uint64_t firstKey = sent<AccountAuthUpdate>().back().authInfoKey;
    signInSilently();
    EXPECT_FALSE(authInfo(firstKey));
}

// Follows a sign-in through the page: the address carries the challenge, the page's result brings
// the code, and the token request proves the attempt with the matching verifier.
TEST_F(SignInFlowTest, ThePagesResultIsExchangedWithItsProofKey) {
    post(AccountAuthRequest{});
    AuthViewController* view = waitForSignInPage();
    ASSERT_NE(view, nullptr);
    mVerifier = mComponent->authCodeCoordinator().codeVerifier();
    // Unpadded base64url turns 32 bytes into 43 characters, which is also the shortest verifier
    // that PKCE allows.
    ASSERT_EQ(mVerifier.size(), 43u);
    ASSERT_EQ(mWindow->web.urls.size(), 1u);
    const std::string url = mWindow->web.urls[0];
    EXPECT_EQ(url.rfind(mPeer.baseUrl() + "/connect/auth?code_challenge=", 0), 0u) << url.substr(0, 60);
    // Only the S256 hash of the verifier goes into the page address; the verifier itself first
    // appears in the token request checked below.
    EXPECT_EQ(queryValue(url, "code_challenge"), auth::pkceChallengeS256(mVerifier));
    EXPECT_EQ(queryValue(url, "locale"), "de_DE");
    EXPECT_EQ(queryValue(url, "pc_sign"), "test-pc-sign");
    EXPECT_TRUE(mWindow->visible);
    EXPECT_EQ(mWindow->fronts, 1);
    EXPECT_EQ(mWindow->geometry.width, -1); // the configuration's size and place

    // The result is the redirect address with its values in the fragment, after '#', not in a
    // query.
    view->proxy().onLoginSuccess(QString::fromStdString(std::string(auth::kRedirectUri) +
                                                        "#code=" + kPageCode + "&id_token=" + mIdToken));
    // Checked without a tick in between: the window is hidden within the call that delivers the
    // result.
    EXPECT_FALSE(mWindow->visible);
    ASSERT_TRUE(tickUntil([&] { return updates() == 1; }));
    const auto update = sent<AccountAuthUpdate>().back();
    EXPECT_EQ(update.status, 0);
    ASSERT_TRUE(authInfo(update.authInfoKey));
    EXPECT_TRUE(authInfo(update.authInfoKey)->loggedIn);
    EXPECT_EQ(authInfo(update.authInfoKey)->authCode, kPageCode);
    // The code in the body must be the page's, followed directly by the verifier read before the
    // result came.
    const std::string body = mPeer.requestsTo("/connect/token")[0]["body"];
    EXPECT_NE(body.find(std::string("code=") + kPageCode + "&code_verifier=" + mVerifier), std::string::npos);
    EXPECT_EQ(mTelemetry.taken(), (std::vector<std::string>{"login_start", "auth_show", "auth_hide",
                                                            "auth_retrieved", "login_complete"}));
    EXPECT_EQ(mComponent->authCodeCoordinator().stateName(), "idle");
    // The view may outlast the return to "idle", so its removal is waited for separately.
    EXPECT_TRUE(tickUntil([&] { return mComponent->authCodeCoordinator().view() == nullptr; }));
}

// Starts from a signed-in user, so the test can also see when the old session goes: it stays until
// the linking page delivers a code and is then replaced by a new one.
TEST_F(SignInFlowTest, APartnerLinkingPageKeepsItsResultAgainstLaterRequests) {
    signInSilently();
    // Key of the session that linking is to replace.
    const uint64_t before = sent<AccountAuthUpdate>().back().authInfoKey;
    post(AccountLinkRequest{1, kPartnerToken});
    AuthViewController* view = waitForSignInPage();
    ASSERT_NE(view, nullptr);
    mVerifier = mComponent->authCodeCoordinator().codeVerifier();
    ASSERT_EQ(mWindow->web.urls.size(), 1u);
    const std::string url = mWindow->web.urls[0];
    EXPECT_EQ(url.rfind(mPeer.baseUrl() + "/connect/linking/ondevice?", 0), 0u);
    // The link type 1 in the request shows up as the party "xbox", and the partner token travels
    // in a parameter of its own.
    EXPECT_EQ(queryValue(url, "external_party"), "xbox");
    EXPECT_EQ(queryValue(url, "xbox_pc_token"), kPartnerToken);

    // Requests while the page is open are dropped and do not change what the page is for.
    post(AccountLinkRequest{1, "another-partner-token"});
    post(AccountAuthRequest{});
    settle();
    // The silent sign-in set no delegate, so this one belongs to the linking page and the two
    // later requests added none.
    EXPECT_EQ(mWindow->delegatesSet, 1);
    EXPECT_EQ(mWindow->web.urls.size(), 1u);
    EXPECT_EQ(mComponent->authCodeCoordinator().view(), view);

    // A result for another address is not taken; the page stays open.
    view->proxy().onLoginSuccess(QStringLiteral("https://evil.example/cb#code=stolen&id_token=x"));
    settle();
    EXPECT_EQ(mComponent->authCodeCoordinator().stateName(), "awaitingAuthCode");
    // The one request is that of the silent sign-in; the foreign result led to no exchange.
    EXPECT_EQ(mPeer.requestsTo("/connect/token").size(), 1u);

    view->proxy().onLoginSuccess(QString::fromStdString(std::string(auth::kRedirectUri) +
                                                        "#code=" + kPageCode + "&id_token=" + mIdToken));
    ASSERT_TRUE(tickUntil([&] { return updates() == 2; }));
    EXPECT_FALSE(authInfo(before)); // removed when the link code arrived
    const auto update = sent<AccountAuthUpdate>().back();
    EXPECT_EQ(update.status, 0);
    ASSERT_TRUE(authInfo(update.authInfoKey));
    EXPECT_TRUE(authInfo(update.authInfoKey)->loggedIn);
    // Index 0 is the silent sign-in, index 1 the exchange of the link code, which must carry the
    // page's verifier.
    const auto tokens = mPeer.requestsTo("/connect/token");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_NE(tokens[1]["body"].get<std::string>().find("code_verifier=" + mVerifier), std::string::npos);
}

// An existing session is in place first, which shows that giving up a new sign-in also ends the
// old session.
TEST_F(SignInFlowTest, ClosingThePageAbortsAndItsLateResultIsIgnored) {
    signInSilently();
    const uint64_t before = sent<AccountAuthUpdate>().back().authInfoKey;
    post(AccountAuthRequest{});
    AuthViewController* view = waitForSignInPage();
    ASSERT_NE(view, nullptr);
    // The close listeners run inside this call, so the result below reaches a page that is already
    // closed.
    ASSERT_TRUE(mWindow->closeWindow());
    // The page still reports a result after it was closed.
    view->proxy().onLoginSuccess(QString::fromStdString(std::string(auth::kRedirectUri) +
                                                        "#code=" + kPageCode + "&id_token=" + mIdToken));
    // The abort brings the second update. The rounds after it give the late result time to cause a
    // third, which must not come.
    ASSERT_TRUE(tickUntil([&] { return updates() == 2; }));
    settle();
    EXPECT_EQ(updates(), 2u);
    const auto update = sent<AccountAuthUpdate>().back();
    // An abort by the user is no error: the status is 0 and only the record tells that nobody is
    // signed in.
    EXPECT_EQ(update.status, 0);
    ASSERT_TRUE(authInfo(update.authInfoKey));
    EXPECT_FALSE(authInfo(update.authInfoKey)->loggedIn);
    EXPECT_FALSE(authInfo(before));
    // Still just the silent sign-in's request; the late code was never exchanged.
    EXPECT_EQ(mPeer.requestsTo("/connect/token").size(), 1u);
    EXPECT_EQ(mComponent->authCodeCoordinator().stateName(), "idle");
}

// Two attempts overlap here: a page is waiting with its own verifier when a code arrives from
// elsewhere. Sending that verifier with the foreign code would pair two values that do not belong
// together.
TEST_F(SignInFlowTest, ACodeHandedOverWhileAPageIsOpenCarriesNoProofKeyOfThePage) {
    post(AccountAuthRequest{});
    ASSERT_NE(waitForSignInPage(), nullptr);
    mVerifier = mComponent->authCodeCoordinator().codeVerifier();
    // Unlike a request without a code, which is dropped while a page is open, this one is carried
    // out and ends the page's attempt.
    post(AccountAuthRequest{kCode, mIdToken});
    ASSERT_TRUE(tickUntil([&] { return updates() == 1; }));
    EXPECT_EQ(sent<AccountAuthUpdate>().back().status, 0);
    const std::string body = mPeer.requestsTo("/connect/token")[0]["body"];
    EXPECT_NE(body.find(std::string("code=") + kCode), std::string::npos);
    EXPECT_EQ(body.find("code_verifier"), std::string::npos);
    EXPECT_EQ(mComponent->authCodeCoordinator().stateName(), "idle"); // the page's attempt is over
}

// A sign-in that cannot go on ends at once, says why in one WARN line and answers its request
// signed out; a page load that another navigation replaced is no failure.
TEST_F(SignInFlowTest, ASignInThatCannotProceedEndsAtOnceAndSaysWhy) {
    enum class Fault { NoAddress, PageNotLoaded, NoWindow, LoadReplaced };
    struct Case {
        Fault fault;
        std::string warning; // empty: the attempt goes on
    };
    // The expected address of the failed page has no query, because failLoad cuts it off. That
    // also keeps the partner token, a query parameter, out of the warning.
    const Case cases[] = {
        {Fault::NoAddress, "Sign-in cannot start: no identity service address is configured (app.login.url)"},
        {Fault::PageNotLoaded, "Sign-in page could not be loaded: " + mPeer.baseUrl() +
                                   "/connect/linking/ondevice (net::ERR_CONNECTION_REFUSED, -102)"},
        {Fault::NoWindow, "Sign-in window cannot be shown: no window with a web page"},
        {Fault::LoadReplaced, ""},
    };
    // Raised before each use, so the four cases run as attempts 41 to 44 and an answer can be
    // matched to its own case.
    uint64_t attempt = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        // A new logger for each case starts the warning counts at zero, and clearing mSent does
        // the same for updates().
        vyx::test::RecordingLogger logger;
        mSent.clear();
        mConfig.set("app.login.url", c.fault == Fault::NoAddress ? "" : mPeer.baseUrl(),
                    ConfigScope::Application);
        mWindow->withoutPage = c.fault == Fault::NoWindow;
        // Addresses pile up over all cases, so each case compares with the count at its start.
        const size_t pages = mWindow->web.urls.size();
        post(AccountLinkRequest{1, kPartnerToken, ++attempt});
        if (c.fault == Fault::PageNotLoaded || c.fault == Fault::LoadReplaced) {
            // Only these two faults happen after the page was opened; the other two stop the
            // attempt before that.
            ASSERT_NE(waitForSignInPage(), nullptr);
            ASSERT_EQ(mWindow->web.urls.size(), pages + 1);
            EXPECT_TRUE(mWindow->visible);
            // Both cases pass the same text, so the number alone has to tell a replaced load (-3)
            // from a failed one (-102).
            mWindow->web.failLoad(c.fault == Fault::LoadReplaced ? -3 : -102, "net::ERR_CONNECTION_REFUSED");
        }
        if (c.warning.empty()) {
            settle();
            EXPECT_EQ(updates(), 0u);
            EXPECT_EQ(mComponent->authCodeCoordinator().stateName(), "awaitingAuthCode");
            // An empty prefix matches any line, so this counts all warnings.
            EXPECT_EQ(logger.countStartingWith(ILogger::Warn, ""), 0u);
            // The attempt is still open here and is cancelled so that it leaves no waiting page
            // behind.
            post(AccountSignInCancel{attempt});
            settle();
            continue;
        }
        ASSERT_TRUE(tickUntil([&] { return updates() == 1; }));
        const auto update = sent<AccountAuthUpdate>().back();
        // The reason goes to the log only; the requester sees status 0 and a signed-out record.
        EXPECT_EQ(update.status, 0);
        EXPECT_EQ(update.attempt, attempt);
        ASSERT_TRUE(authInfo(update.authInfoKey));
        EXPECT_FALSE(authInfo(update.authInfoKey)->loggedIn);
        // The first count takes in all warnings and the second only the expected one, so together
        // they allow no further warning.
        EXPECT_EQ(logger.countStartingWith(ILogger::Warn, ""), 1u);
        EXPECT_EQ(logger.countStartingWith(ILogger::Warn, c.warning), 1u);
        // Without an address or a page nothing is loaded, so only the failed load adds an entry.
        EXPECT_EQ(mWindow->web.urls.size(), pages + (c.fault == Fault::PageNotLoaded ? 1u : 0u));
        EXPECT_TRUE(tickUntil([&] { return mComponent->authCodeCoordinator().view() == nullptr; }));
        settle();
        EXPECT_FALSE(mWindow->visible);
        EXPECT_EQ(mComponent->authCodeCoordinator().stateName(), "idle");
    }
    EXPECT_TRUE(mPeer.requestsTo("/connect/token").empty());
}

// A sign-in whose requester gave up closes its page and answers nobody; a give-up for another
// attempt changes nothing, and the next request gets a page of its own.
TEST_F(SignInFlowTest, ASignInGivenUpClosesItsPageAndAnswersNobody) {
    post(AccountLinkRequest{1, kPartnerToken, 5});
    AuthViewController* view = waitForSignInPage();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(mWindow->visible);
    // The open attempt is 5, so this cancel must leave the page and its window as they are.
    post(AccountSignInCancel{4});
    settle();
    EXPECT_EQ(mComponent->authCodeCoordinator().stateName(), "awaitingAuthCode");
    EXPECT_TRUE(mWindow->visible);

    post(AccountSignInCancel{5});
    ASSERT_TRUE(tickUntil([&] { return mComponent->authCodeCoordinator().view() == nullptr; }));
    settle();
    EXPECT_FALSE(mWindow->visible);
    EXPECT_EQ(mComponent->authCodeCoordinator().stateName(), "idle");
    // No answer at all, in contrast to closing the window, which is answered with a signed-out
    // record.
    EXPECT_EQ(updates(), 0u);

    post(AccountLinkRequest{1, kPartnerToken, 6});
    view = waitForSignInPage();
    ASSERT_NE(view, nullptr);
    // One address for attempt 5 and one for attempt 6: the page was opened anew, not reused.
    EXPECT_EQ(mWindow->web.urls.size(), 2u);
    mVerifier = mComponent->authCodeCoordinator().codeVerifier();
    view->proxy().onLoginSuccess(QString::fromStdString(std::string(auth::kRedirectUri) +
                                                        "#code=" + kPageCode + "&id_token=" + mIdToken));
    ASSERT_TRUE(tickUntil([&] { return updates() == 1; }));
    EXPECT_EQ(sent<AccountAuthUpdate>().back().attempt, 6u);
    EXPECT_TRUE(authInfo(sent<AccountAuthUpdate>().back().authInfoKey)->loggedIn);
}

// A sign-in given up while its code is at the token endpoint ends that exchange at once (the
// endpoint sees the request closed before its late answer) and answers nobody; the next attempt's
// own exchange signs it in.
TEST_F(SignInFlowTest, ASignInGivenUpDuringItsCodeExchangeEndsTheExchange) {
    // Holds the answer back for 20 seconds, which leaves time to cancel while the exchange is
    // still running.
    ASSERT_TRUE(mPeer.queueReplies("/connect/token", {{{"delay_ms", 20000}}}));
    post(AccountAuthRequest{kCode, mIdToken, 7});
    // Waits until the endpoint has the request, so the cancel below meets a running exchange and
    // not one yet to start.
    ASSERT_TRUE(tickUntil([&] { return mPeer.requestsTo("/connect/token").size() == 1; }));
    EXPECT_EQ(mComponent->accessTokenCoordinator().stateName(), "retrieveAccessToken");
    post(AccountSignInCancel{6}); // another attempt's: changes nothing
    settle();
    EXPECT_TRUE(mComponent->accessTokenCoordinator().exchanging());
    post(AccountSignInCancel{7});
    ASSERT_TRUE(tickUntil([&] { return mPeer.requestsTo("/connect/token")[0].contains("abandoned_seq"); }));
    settle();
    EXPECT_EQ(mComponent->accessTokenCoordinator().stateName(), "idle");
    EXPECT_EQ(updates(), 0u);

    post(AccountAuthRequest{kCode, mIdToken, 8});
    ASSERT_TRUE(tickUntil([&] { return updates() == 1; }));
    const auto update = sent<AccountAuthUpdate>().back();
    EXPECT_EQ(update.attempt, 8u);
    ASSERT_TRUE(authInfo(update.authInfoKey));
    EXPECT_TRUE(authInfo(update.authInfoKey)->loggedIn);
    // The abandoned exchange counts as the first request, the successful one as the second.
    EXPECT_EQ(mPeer.requestsTo("/connect/token").size(), 2u);
}

// A sign-in given up once its session was announced (while its profile is fetched) takes the
// session back: it leaves the store, is no longer kept alive and is not announced again; a give-up
// for another attempt changes nothing.
TEST_F(SignInFlowTest, ASignInGivenUpAtItsProfileStepLeavesNoSession) {
    // Kept alive every second, so that a session left behind would be renewed and announced.
    mConfig.set("qa.tokenRefreshDuration", "1", ConfigScope::Application);
    post(AccountAuthRequest{kCode, mIdToken, 9});
    ASSERT_TRUE(tickUntil([&] { return updates() == 1; }));
    EXPECT_EQ(sent<AccountAuthUpdate>().back().attempt, 9u);
    // Looks up the key of the newest update at each call, so it follows a renewal that announces a
    // new record.
    const auto latestInfo = [&] { return authInfo(sent<AccountAuthUpdate>().back().authInfoKey); };
    ASSERT_TRUE(latestInfo());
    post(AccountSignInCancel{8});
    settle();
    // A cancel for attempt 8 must not touch the session of attempt 9, which stays stored and kept
    // alive.
    EXPECT_TRUE(latestInfo());
    EXPECT_EQ(mComponent->accessTokenCoordinator().stateName(), "accessTokenRefresh");

    post(AccountSignInCancel{9});
    ASSERT_TRUE(tickUntil([&] { return mComponent->accessTokenCoordinator().stateName() == "idle"; }));
    // Taken after the state is "idle", because renewals may have added updates since the first
    // one.
    const size_t announced = updates();
    EXPECT_FALSE(latestInfo());
    EXPECT_NE(mLog.text().find("Session of a sign-in that was given up withdrawn"), std::string::npos);
    // Ticked past the refresh period: nothing renews, stores or announces the withdrawn session.
    (void)tickUntil([] { return false; }, 2500);
    // The 2.5 seconds of ticking span two refresh periods of one second, so a session still kept
    // alive would have shown up here.
    EXPECT_EQ(updates(), announced);
    EXPECT_FALSE(latestInfo());

    // The next sign-in stores its own session.
    post(AccountAuthRequest{kCode, mIdToken, 10});
    // Asks for more than before, not for an exact number, since the one-second renewal can add
    // further updates.
    ASSERT_TRUE(tickUntil([&] { return updates() > announced; }));
    EXPECT_EQ(sent<AccountAuthUpdate>().back().attempt, 10u);
    EXPECT_TRUE(latestInfo());
}

// An error reported by the page, such as a wrong password, is one the user can correct there. It
// is logged, but the attempt stays open and nobody is answered.
TEST_F(SignInFlowTest, PageErrorsAreLoggedAndTheAttemptGoesOn) {
    vyx::test::RecordingLogger logger;
    post(AccountAuthRequest{});
    AuthViewController* view = waitForSignInPage();
    ASSERT_NE(view, nullptr);
    view->proxy().onAuthenticationError(QStringLiteral("bad password"), QStringLiteral("c1"));
    settle();
    EXPECT_EQ(logger.count("Auth code retrieval error [bad password]"), 1u);
    EXPECT_EQ(mComponent->authCodeCoordinator().stateName(), "awaitingAuthCode");
    EXPECT_EQ(updates(), 0u);
}

TEST_F(SignInFlowTest, IdentityServiceFailuresEndInATokenErrorAndTheComponentGoesOn) {
    // Four kinds of failure: an error status, a body that is not JSON, JSON with only an access
    // token, its type and its lifetime, and no answer at all.
    const nlohmann::json replies[] = {
        {{"status", 500}, {"body", "down"}},
        {{"body", "\x01garbage{"}},
        {{"body", R"({"access_token":"test-access-x","token_type":"B","expires_in":1})"}},
        {{"silent", true}}, // past the 10 s time-out
    };
    for (const auto& reply : replies) {
        ASSERT_TRUE(mPeer.queueReplies("/connect/token", reply));
        // mSent is not cleared between rounds, so each round looks only at the messages after this
        // position.
        const size_t before = mSent.size();
        post(AccountAuthRequest{kCode, mIdToken});
        // Waits for two new messages, the dialog and the update. The limit is raised to 60 seconds
        // because the silent reply has to run into its time-out first.
        ASSERT_TRUE(tickUntil([&] { return updates() > 0 && mSent.size() > before + 1; }, 60000))
            << reply.dump();
        const std::vector<MessagePtr> now(mSent.begin() + static_cast<long>(before), mSent.end());
        // Exactly two messages, in this order: the dialog comes before the update that announces
        // the signed-out user.
        ASSERT_EQ(now.size(), 2u) << reply.dump();
        const auto* dialog = payloadOf<ShowErrorDialog>(now[0]);
        ASSERT_NE(dialog, nullptr) << reply.dump();
        EXPECT_EQ(dialog->errorCode, 10000);
        const auto* update = payloadOf<AccountAuthUpdate>(now[1]);
        ASSERT_NE(update, nullptr);
        EXPECT_EQ(update->status, 3);
        ASSERT_TRUE(authInfo(update->authInfoKey));
        EXPECT_FALSE(authInfo(update->authInfoKey)->loggedIn);
        // Back to "idle", so the next round and the final sign-in start from a component that
        // accepts requests.
        EXPECT_EQ(mComponent->accessTokenCoordinator().stateName(), "idle");
    }
    // Without a queued reply the endpoint answers normally again, which shows that the failures
    // left nothing behind.
    signInSilently();
}

// A reset is told apart from other endings by its status, 1, while its record is signed out like
// theirs.
TEST_F(SignInFlowTest, AResetForgetsTheRememberedCookieAndAnnouncesASignedOutUser) {
    signInSilently();
    post(AccountAuthReset{});
    ASSERT_TRUE(tickUntil([&] { return updates() == 2; }));
    EXPECT_EQ(mJar.clears, 1);
    const auto update = sent<AccountAuthUpdate>().back();
    EXPECT_EQ(update.status, 1);
    ASSERT_TRUE(authInfo(update.authInfoKey));
    EXPECT_FALSE(authInfo(update.authInfoKey)->loggedIn);
}

// Runs once with a successful logout page and once with one that reports an error. Both must end
// alike, with the session removed and a new sign-in page open; only the log differs.
TEST_F(SignInFlowTest, LogoutSignsOutThroughTheHiddenPageAndOpensANewSignInPage) {
    struct Case {
        bool pageError;
    };
    for (const Case c : {Case{false}, Case{true}}) {
        vyx::test::RecordingLogger logger;
        signInSilently();
        const uint64_t key = sent<AccountAuthUpdate>().back().authInfoKey;
        const size_t updatesBefore = updates();
        // The page is loaded in the same window, so comparing this count shows that the window was
        // not brought up for it.
        const int shows = mWindow->shows;
        post(AccountLogoutRequest{});
        AuthViewController* view = nullptr;
        ASSERT_TRUE(tickUntil([&] { return (view = mComponent->logoutCoordinator().view()) != nullptr; }));
        EXPECT_EQ(mWindow->web.url(), mPeer.baseUrl() + "/connect/logout?client_id=test-client");
        EXPECT_EQ(mWindow->shows, shows); // never shown
        // Taken once the logout page is in place; a second logout request that was not dropped
        // would set another delegate.
        const int delegates = mWindow->delegatesSet;
        post(AccountLogoutRequest{}); // dropped while the page loads
        settle();
        EXPECT_EQ(mWindow->delegatesSet, delegates);

        if (c.pageError) {
            view->proxy().onAuthenticationError(QStringLiteral("boom"), QString());
        } else {
            view->proxy().onLogoutSuccess();
        }
        ASSERT_TRUE(tickUntil([&] { return !sent<AccountSignOutCompleted>().empty(); }));
        EXPECT_EQ(logger.count("Logout error [boom]"), c.pageError ? 1u : 0u);
        // Signing out is reported by its own message and adds no account update.
        EXPECT_EQ(updates(), updatesBefore);
        // The record is gone from the store even when the page reported an error.
        EXPECT_FALSE(authInfo(key));
        ASSERT_TRUE(tickUntil([&] { return mComponent->authCodeCoordinator().view() != nullptr; }));
        // No sign-in was requested; the component opens this page by itself after the logout.
        EXPECT_EQ(mWindow->web.url().rfind(mPeer.baseUrl() + "/connect/auth?", 0), 0u);
        EXPECT_EQ(mComponent->accessTokenCoordinator().stateName(), "idle");
        EXPECT_EQ(mComponent->logoutCoordinator().stateName(), "idle");
        // Close the new page so the next round starts from nothing.
        ASSERT_TRUE(mWindow->closeWindow());
        ASSERT_TRUE(tickUntil([&] { return mComponent->authCodeCoordinator().stateName() == "idle"; }));
        // Otherwise the second round would find the first round's sign-out message and not wait
        // for its own.
        mSent.clear();
    }
}

// With no session there is nothing to renew, so the request brings neither an answer nor a call to
// the token endpoint.
TEST_F(SignInFlowTest, ARefreshRequestWithoutASessionDoesNothing) {
    post(AccountTokenRefreshRequest{});
    settle();
    EXPECT_TRUE(mSent.empty());
    EXPECT_TRUE(mPeer.requestsTo("/connect/token").empty());
}

} // namespace
