/*
 * Drives RequestAuthenticator and RequestAuthState through sign-ins, code requests, timeouts and
 * withdrawals, with both neighbours played by the test. The account side is a pair of mailboxes:
 * the authenticator posts to the outbox, and the tests answer by storing a record and delivering a
 * message with its key to the inbox. The identity service is IdentityLine, which keeps the HTTP
 * callbacks until a test calls answer or fail. Time is mNow and moves when a test adds to it. A
 * RequestAuthState notices progress when step() is called.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "account/model/AuthMessages.h"
#include "account/model/PersonaModels.h"
#include "connect/auth/RequestAuthenticator.h"
#include "foundation/datastore/DataStore.h"
#include "foundation/messaging/Mailbox.h"
#include "foundation/messaging/Message.h"
#include "shell/config/ConfigSystem.h"
#include "support/RecordingLogger.h"

using namespace vyx;
using apps::RequestAuthenticator;
using apps::RequestAuthState;
using domain::model::auth::AuthInfo;
using domain::model::personae::PersonaInfo;
using foundation::messaging::makeMessage;
using foundation::messaging::MessagePtr;
using foundation::messaging::payloadOf;
namespace auth = domain::messages::auth;
namespace personae = domain::messages::personae;

namespace {

// The identity service as the authenticator sees it: every request is held until the test answers.
struct IdentityLine {
    struct Sent {
        services::HttpRequest request;
        services::ResponseCallback callback;
    };
    // Open requests, oldest first. Answering removes one; cancelling does not, so a cancelled
    // request can still be answered late.
    std::vector<Sent> sent;
    // Total sent so far, which also serves as the HTTP id of the newest request. It does not
    // shrink when sent does.
    int32_t sends = 0;
    std::vector<int32_t> cancelled; // HTTP ids, numbered from 1 in sending order

    std::unique_ptr<apps::IdentityRequests> make() {
        // The lambdas below capture this, so the line has to outlive the authenticator that holds
        // them.
        apps::IdentityRequests::Services s;
        s.send = [this](services::HttpRequest request, foundation::WorkQueueHandle,
                        services::ResponseCallback callback) {
            sent.push_back({std::move(request), std::move(callback)});
            return ++sends;
        };
        s.cancel = [this](int32_t id) { cancelled.push_back(id); };
        s.pcSign = [] { return std::string("signature"); };
        return std::make_unique<apps::IdentityRequests>(std::move(s));
    }

    // Answers the oldest open request with a failure: `status` and `body`, no redirect.
    void fail(int32_t status, const std::string& body) {
        ASSERT_FALSE(sent.empty());
        Sent first = std::move(sent.front());
        // Taken out before the callback runs, as the callback may send another request and so
        // change the vector.
        sent.erase(sent.begin());
        services::HttpResponse response;
        response.statusCode = status;
        response.body = body;
        first.callback(first.request, response);
    }

    // Answers the oldest open request with a redirect whose fragment is `fragment`.
    void answer(const std::string& fragment) {
        ASSERT_FALSE(sent.empty());
        Sent first = std::move(sent.front());
        sent.erase(sent.begin());
        services::HttpResponse response;
        response.statusCode = 302;
        // The results travel in the fragment, after the #, as key=value pairs joined by &.
        response.headers["location"] = "qrc:///html/login_successful.html#" + fragment;
        first.callback(first.request, response);
    }
};

class RequestAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        mStore = foundation::DataStore::create();
        // The store and the configuration are reached through globals, so both are set before the
        // authenticator is built.
        foundation::gDataStore = mStore.get();
        mConfig.set("app.login.url", "https://identity.test", services::settings::ConfigScope::Application);
        services::settings::gConfigSystem = &mConfig;
        RequestAuthenticator::Options options;
        options.identity = mIdentity.make();
        // Reads mNow at each call, so adding to mNow is all a test needs to reach a timeout.
        options.nowMs = [this] { return mNow; };
        mAuth = std::make_unique<RequestAuthenticator>(foundation::WorkQueueHandle(), mInbox, mOutbox,
                                                       std::move(options));
        mAuth->subscribe();
    }
    void TearDown() override {
        // The authenticator goes first, while the store and configuration it may use are still in
        // place.
        mAuth.reset();
        services::settings::gConfigSystem = nullptr;
        foundation::gDataStore = nullptr;
        foundation::DataStore::destroy(std::move(mStore));
    }

    // Returns the key under which the record was stored; a message carries that key, not the
    // record itself.
    uint64_t storeAuth(bool loggedIn, const std::string& accessToken) {
        auto info = std::make_shared<AuthInfo>();
        info->loggedIn = loggedIn;
        info->accessToken = accessToken;
        uint64_t key = 0;
        uint64_t handle = 0;
        // The counter makes each name distinct, so the same token can be stored again: access0,
        // then access1.
        mStore->add(info, AuthInfo::kTypeName, accessToken + std::to_string(mNextKey++), key, handle);
        return key;
    }
    uint64_t storePersona(const std::string& pd) {
        auto info = std::make_shared<PersonaInfo>();
        info->pd = pd;
        uint64_t key = 0;
        uint64_t handle = 0;
        mStore->add(info, PersonaInfo::kTypeName, pd + std::to_string(mNextKey++), key, handle);
        return key;
    }
    template <typename T>
    void deliver(T payload) {
        // Goes through the mailbox like a real message and is dispatched on this thread, so its
        // effects are in place when deliver returns.
        ASSERT_TRUE(mInbox.post(makeMessage(std::move(payload))));
        mInbox.dispatch();
    }
    // The account side signs the user in and the persona arrives.
    void signIn(const std::string& accessToken, const std::string& pd) {
        // Read once up front: both messages have to carry the number of the attempt in progress to
        // be taken as its answers.
        const uint64_t attempt = mAuth->currentAttempt();
        deliver(auth::AccountAuthUpdate{0, storeAuth(true, accessToken), attempt});
        deliver(personae::PersonaeUpdate{1, storePersona(pd), attempt});
    }
    // Empties the outbox too, so a test sees what was posted since the previous call and uses a
    // bare call to discard messages.
    std::vector<MessagePtr> posted() { return mOutbox.takeAll(); }

    std::unique_ptr<foundation::DataStore> mStore;
    services::settings::ConfigSystem mConfig;
    foundation::messaging::Mailbox mInbox{"connect-in", 32};
    // The capacity matters: the full-outbox test posts exactly 32 messages to leave no room.
    foundation::messaging::Mailbox mOutbox{"connect-out", 32};
    IdentityLine mIdentity;
    int64_t mNow = 1000;
    uint64_t mNextKey = 0;
    std::unique_ptr<RequestAuthenticator> mAuth;
};

TEST_F(RequestAuthTest, LinkThroughTheAccountSideThenAuthorizationCode) {
    ASSERT_TRUE(mAuth->authenticateToken("partner-1", false));
    const std::vector<MessagePtr> out = posted();
    ASSERT_EQ(out.size(), 1u);
    // The normal link goes by message to the account side; no HTTP request is sent until a code is
    // asked for.
    const auto* link = payloadOf<auth::AccountLinkRequest>(out[0]);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->linkingType, 1);
    EXPECT_EQ(link->token, "partner-1");
    EXPECT_TRUE(mAuth->isBusy());
    // One operation at a time: while the link is open, another token and a code request are both
    // refused, not queued.
    EXPECT_FALSE(mAuth->authenticateToken("partner-2", false));
    EXPECT_FALSE(mAuth->requestAuthCode());

    EXPECT_EQ(link->attempt, mAuth->currentAttempt());
    deliver(auth::AccountAuthUpdate{0, storeAuth(true, "access-1"), link->attempt});
    // The login alone does not finish it; the persona has to arrive as well.
    EXPECT_TRUE(mAuth->isBusy());
    deliver(personae::PersonaeUpdate{1, storePersona("1000123"), link->attempt});
    EXPECT_FALSE(mAuth->isBusy());
    ASSERT_TRUE(mAuth->isAuthenticated());
    EXPECT_EQ(mAuth->currentUser().token, "partner-1");
    EXPECT_EQ(mAuth->currentUser().authInfo.accessToken, "access-1");
    EXPECT_EQ(mAuth->currentUser().personaInfo.pd, "1000123");

    ASSERT_TRUE(mAuth->requestAuthCode());
    ASSERT_EQ(mIdentity.sent.size(), 1u);
    EXPECT_NE(mIdentity.sent[0].request.url.find("/connect/auth?"), std::string::npos);
    EXPECT_NE(mIdentity.sent[0].request.url.find("access_token=access-1"), std::string::npos);
    mIdentity.answer("code=C1&id_token=I1");
    EXPECT_FALSE(mAuth->isBusy());
    EXPECT_TRUE(mAuth->lastAuthCode().ok);
    EXPECT_EQ(mAuth->lastAuthCode().authCode, "C1");
}

TEST_F(RequestAuthTest, FailedSignInEmptiesTheUserRecord) {
    enum class How { SignedOut, MissingRecord, AbortedStatus, PersonaError, PersonaMissing };
    // The cases share one authenticator, so each later pass also shows that the failure before it
    // left room for a new authentication.
    for (How how :
         {How::SignedOut, How::MissingRecord, How::AbortedStatus, How::PersonaError, How::PersonaMissing}) {
        SCOPED_TRACE(static_cast<int>(how));
        ASSERT_TRUE(mAuth->authenticateToken("partner", false));
        const uint64_t attempt = mAuth->currentAttempt();
        switch (how) {
        case How::SignedOut:
            deliver(auth::AccountAuthUpdate{0, storeAuth(false, ""), attempt});
            break;
        case How::MissingRecord:
            // The status is fine, but nothing was stored under this key, so the lookup has to
            // fail.
            deliver(auth::AccountAuthUpdate{0, 12345, attempt});
            break;
        case How::AbortedStatus:
            // The record itself is good; the status 3 alone makes this a failure.
            deliver(auth::AccountAuthUpdate{3, storeAuth(true, "a"), attempt});
            break;
        case How::PersonaError:
            // The login succeeds first, so the failure comes at the persona stage and the access
            // token must not be left behind.
            deliver(auth::AccountAuthUpdate{0, storeAuth(true, "a"), attempt});
            deliver(personae::PersonaeError{1, attempt});
            break;
        case How::PersonaMissing:
            deliver(auth::AccountAuthUpdate{0, storeAuth(true, "a"), attempt});
            deliver(personae::PersonaeUpdate{1, ~0ull, attempt});
            break;
        }
        EXPECT_FALSE(mAuth->isBusy());
        EXPECT_FALSE(mAuth->isAuthenticated());
        EXPECT_EQ(mAuth->currentUser().token, "");
        EXPECT_EQ(mAuth->currentUser().authInfo.accessToken, "");
        (void)posted();
    }
}

TEST_F(RequestAuthTest, SilentLinkExchangesTheTokenItself) {
    // A reply without the id token fails and posts nothing.
    ASSERT_TRUE(mAuth->authenticateToken("partner", true));
    ASSERT_EQ(mIdentity.sent.size(), 1u);
    EXPECT_NE(mIdentity.sent[0].request.url.find("/connect/linking/ondevice?"), std::string::npos);
    EXPECT_NE(mIdentity.sent[0].request.url.find("external_party=xbox"), std::string::npos);
    EXPECT_EQ(mIdentity.sent[0].request.headers["xbox_pc_token"], "partner");
    mIdentity.answer("code=C");
    EXPECT_FALSE(mAuth->isBusy());
    EXPECT_FALSE(mAuth->isAuthenticated());
    EXPECT_TRUE(posted().empty());

    ASSERT_TRUE(mAuth->authenticateToken("partner", true));
    mIdentity.answer("code=C2&id_token=I2");
    const std::vector<MessagePtr> out = posted();
    ASSERT_EQ(out.size(), 1u);
    // The exchange gives only a code and an id token. They go to the account side in an
    // AccountAuthRequest, and the login and persona must still come back before the user counts as
    // authenticated.
    const auto* request = payloadOf<auth::AccountAuthRequest>(out[0]);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->authCode, "C2");
    EXPECT_EQ(request->idToken, "I2");
    EXPECT_TRUE(mAuth->isBusy());
    signIn("access", "42");
    EXPECT_TRUE(mAuth->isAuthenticated());
}

// A failed token check is logged only for a call whose lines are written (the request log decides,
// within its budget of other users' calls), and its line never carries the token or a secret
// member of the reply, whatever the reply: at most one bounded line a call.
TEST_F(RequestAuthTest, AFailedTokenChecksLineGoesWithTheCallsLinesAndHoldsNoSecret) {
    const std::string token = "partner-token-0123456789";
    struct Case {
        const char* name;
        int32_t status;
        std::string body;
        const char* shown; // in the line, or "" for none
    };
    // The bodies reach their line in different ways: short JSON is shown with the token redacted,
    // text that is not JSON and JSON of 100000 characters are given as a byte count, and JSON of
    // 5000 characters is cut off with dots.
    const std::vector<Case> cases = {
        {"json echoing the token", 400,
         R"({"error":"bad token )" + token + R"(","access_token":"AT-secret"})", "<redacted>"},
        {"free text echoing the token", 401, "<html>token " + token + " refused</html>", "bytes, not shown"},
        {"a huge json", 500, R"({"error":")" + std::string(100000, 'e') + R"("})", "bytes, not shown"},
        {"a long json", 500, R"({"error":")" + std::string(5000, 'e') + R"("})", "..."},
        {"nothing", 403, "", "statusCode: 403, body: ,"},
    };
    for (const Case& c : cases) {
        for (const apps::ReplyLines lines : {apps::ReplyLines::Written, apps::ReplyLines::Withheld}) {
            SCOPED_TRACE(std::string(c.name) +
                         (lines == apps::ReplyLines::Written ? ", written" : ", withheld"));
            vyx::test::RecordingLogger log;
            log.setLevel(99999);
            RequestAuthState state(*mAuth);
            state.startTokenThenCode(token, true, true, lines);
            // The first step sends the request; the second, after the reply, lets the state notice
            // the failure.
            state.step();
            ASSERT_EQ(mIdentity.sent.size(), 1u);
            mIdentity.fail(c.status, c.body);
            state.step();
            EXPECT_TRUE(state.failed());
            const std::vector<vyx::test::RecordingLogger::Record> records = log.records();
            size_t replyLines = 0;
            for (const auto& record : records) {
                // Checked in every record and not just in the reply line, so no other message may
                // carry the token either, even when the reply line is withheld.
                EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
                EXPECT_EQ(record.message.find("AT-secret"), std::string::npos) << record.message;
                if (record.message.find("Received reply") != std::string::npos) {
                    ++replyLines;
                    EXPECT_NE(record.message.find(c.shown), std::string::npos) << record.message;
                    EXPECT_LE(record.message.size(), 512u);
                }
            }
            EXPECT_EQ(replyLines, lines == apps::ReplyLines::Written ? 1u : 0u);
        }
    }
}

TEST_F(RequestAuthTest, UpdatesOutsideAnAuthentication) {
    // Not authenticated: a refreshed token and a persona change nothing.
    deliver(auth::AccountAuthUpdate{2, storeAuth(true, "refreshed-early")});
    // No attempt number is given, as these updates answer no authentication.
    deliver(personae::PersonaeUpdate{1, storePersona("7")});
    EXPECT_FALSE(mAuth->isAuthenticated());
    EXPECT_EQ(mAuth->currentUser().authInfo.accessToken, "");

    ASSERT_TRUE(mAuth->authenticateToken("partner", false));
    signIn("access-1", "7");
    // Status 2 replaces the access token of an authenticated user and leaves the persona as it
    // was; with status 3 the same message is ignored.
    deliver(auth::AccountAuthUpdate{2, storeAuth(true, "access-2")});
    EXPECT_EQ(mAuth->currentUser().authInfo.accessToken, "access-2");
    // Other statuses while idle leave the record alone.
    deliver(auth::AccountAuthUpdate{3, storeAuth(true, "access-3")});
    deliver(personae::PersonaeUpdate{3, storePersona("8")});
    EXPECT_EQ(mAuth->currentUser().authInfo.accessToken, "access-2");
    EXPECT_EQ(mAuth->currentUser().personaInfo.pd, "7");
    EXPECT_TRUE(mAuth->isAuthenticated());
}

TEST_F(RequestAuthTest, UnansweredAuthenticationEndsAsFailureAfterTheBound) {
    RequestAuthState state(*mAuth);
    state.startToken("partner", false, true);
    state.step();
    EXPECT_EQ(state.state(), RequestAuthState::State::Running);
    // One millisecond short of the bound it still runs; at exactly the bound it fails, so the
    // limit is inclusive.
    mNow += RequestAuthenticator::kAuthenticationTimeoutMs - 1;
    state.step();
    EXPECT_EQ(state.state(), RequestAuthState::State::Running);
    mNow += 1;
    state.step();
    EXPECT_TRUE(state.failed());
    EXPECT_FALSE(mAuth->isBusy());
}

TEST_F(RequestAuthTest, SecondRequestWithTheSameTokenSkipsToItsOwnCode) {
    RequestAuthState first(*mAuth);
    first.startTokenThenCode("partner", false, false);
    first.step(); // authentication starts
    EXPECT_EQ(posted().size(), 1u);
    signIn("access", "9");
    first.step(); // token phase done, code requested in the same tick
    EXPECT_EQ(first.phase(), RequestAuthState::Phase::Code);
    ASSERT_EQ(mIdentity.sent.size(), 1u);
    mIdentity.answer("code=A&id_token=B");
    first.step();
    EXPECT_TRUE(first.succeeded());

    RequestAuthState second(*mAuth);
    second.startTokenThenCode("partner", false, false);
    // The user is already authenticated with this token, so the step goes straight to the code
    // request.
    second.step();
    EXPECT_TRUE(posted().empty()); // no new link
    ASSERT_EQ(mIdentity.sent.size(), 1u);
    // Without an id token the reply is not accepted as a code.
    mIdentity.answer("code=A2");
    second.step();
    EXPECT_TRUE(second.failed()); // the code failed; the user stays authenticated
    EXPECT_TRUE(mAuth->isAuthenticated());
}

TEST_F(RequestAuthTest, ForcedLinkAuthenticatesAnewAndFailureForgetsTheUser) {
    ASSERT_TRUE(mAuth->authenticateToken("partner", false));
    signIn("access", "9");
    (void)posted();

    RequestAuthState link(*mAuth);
    link.startToken("partner", false, true);
    link.step();
    EXPECT_EQ(posted().size(), 1u); // linked again despite the same token
    // The failed link also drops the user who was signed in before it, not only the new attempt.
    deliver(personae::PersonaeError{1, mAuth->currentAttempt()});
    link.step();
    EXPECT_TRUE(link.failed());

    // The next install with that token authenticates from the start.
    RequestAuthState install(*mAuth);
    install.startTokenThenCode("partner", false, false);
    install.step();
    // Had the user been kept, the same token would have skipped the link, as in the test above,
    // and nothing would be posted.
    EXPECT_EQ(posted().size(), 1u);
    EXPECT_EQ(install.state(), RequestAuthState::State::Running);
}

TEST_F(RequestAuthTest, FullOutboxFailsAtOnceInsteadOfWaitingForever) {
    for (int i = 0; i < 32; ++i) {
        // The kind of message does not matter here; 32 of them fill the outbox, so the link
        // request cannot be posted.
        ASSERT_TRUE(mOutbox.post(makeMessage(auth::AccountSignOutCompleted{})));
    }
    RequestAuthState state(*mAuth);
    state.startToken("partner", false, true);
    state.step();
    // The clock has not moved, so the failure checked next is not the timeout.
    state.step();
    EXPECT_TRUE(state.failed());
}

// Answers belong to the authentication they were asked for: once it ended, whatever comes for it
// later never completes the next one.
TEST_F(RequestAuthTest, LateAnswersNeverCompleteTheNextAuthentication) {
    enum class Late { AuthUpdate, Persona, PersonaError, DeviceLink };
    for (Late late : {Late::AuthUpdate, Late::Persona, Late::PersonaError, Late::DeviceLink}) {
        SCOPED_TRACE(static_cast<int>(late));
        // A device link needs a silent start, which leaves an HTTP request open for the late
        // reply; the other cases go by message.
        const bool silent = late == Late::DeviceLink;
        {
            RequestAuthState first(*mAuth);
            first.startToken("partner-old", silent, true);
            first.step();
            // The first authentication ends by timeout, unanswered, and its state is destroyed
            // before the second one starts.
            mNow += RequestAuthenticator::kAuthenticationTimeoutMs;
            first.step();
            ASSERT_TRUE(first.failed());
        }
        EXPECT_EQ(mAuth->currentAttempt(), 0u);
        (void)posted();

        RequestAuthState second(*mAuth);
        second.startToken("partner-new", false, true);
        second.step();
        ASSERT_EQ(second.state(), RequestAuthState::State::Running);
        const uint64_t current = mAuth->currentAttempt();
        // Attempt numbers rise, so the one before the current number belongs to the ended
        // authentication.
        const uint64_t stale = current - 1;
        switch (late) {
        case Late::AuthUpdate:
            // A signed-out answer would end the second authentication as a failure if it were
            // taken for its own.
            deliver(auth::AccountAuthUpdate{0, storeAuth(false, ""), stale});
            break;
        case Late::Persona:
            // The genuine login comes first so that the authenticator is waiting for the persona,
            // the point where a stale one could complete it with the wrong user.
            deliver(auth::AccountAuthUpdate{0, storeAuth(true, "access-new"), current});
            deliver(personae::PersonaeUpdate{1, storePersona("old-user"), stale});
            break;
        case Late::PersonaError:
            deliver(auth::AccountAuthUpdate{0, storeAuth(true, "access-new"), current});
            deliver(personae::PersonaeError{1, stale});
            break;
        case Late::DeviceLink:
            ASSERT_FALSE(mIdentity.sent.empty());
            // The second authentication sent no HTTP request, so the oldest one open is the
            // first's.
            mIdentity.answer("code=OLD&id_token=OLD");
            break;
        }
        second.step();
        EXPECT_EQ(second.state(), RequestAuthState::State::Running);
        EXPECT_TRUE(mAuth->isBusy());
        EXPECT_FALSE(mAuth->isAuthenticated());
        for (const MessagePtr& message : posted()) {
            EXPECT_EQ(payloadOf<auth::AccountAuthRequest>(message), nullptr); // nothing made of the old reply
        }
        // In the persona cases this repeats the login, which is accepted while the persona is
        // still awaited.
        signIn("access-new", "new-user");
        second.step();
        EXPECT_TRUE(second.succeeded());
        EXPECT_EQ(mAuth->currentUser().personaInfo.pd, "new-user");
        mIdentity.sent.clear();
    }
}

// An authentication nobody waits for any more ends at once and asks the account side to close its
// page; the next partner's token is authenticated without waiting behind it.
TEST_F(RequestAuthTest, AnAuthenticationEndsWhenEveryRequestWaitingForItHasGone) {
    auto first = std::make_unique<RequestAuthState>(*mAuth);
    first->startTokenThenCode("partner-a", false, false);
    first->step();
    // A second request with the same token waits for the same authentication.
    auto same = std::make_unique<RequestAuthState>(*mAuth);
    same->startTokenThenCode("partner-a", false, false);
    same->step();
    same->step();
    std::vector<MessagePtr> out = posted();
    // One link request for two waiting states: the second joined the running attempt.
    ASSERT_EQ(out.size(), 1u);
    // Copied out, because out is assigned again below and the message may go with its old
    // contents.
    const uint64_t attempt = payloadOf<auth::AccountLinkRequest>(out[0])->attempt;
    EXPECT_NE(attempt, 0u);

    // Destroying a state withdraws its interest; update() then looks whether a waiting state is
    // left and ends the attempt when there is none.
    first.reset();
    mAuth->update();
    EXPECT_TRUE(mAuth->isBusy()); // still wanted
    same.reset();
    mAuth->update();
    EXPECT_FALSE(mAuth->isBusy());
    out = posted();
    ASSERT_EQ(out.size(), 1u);
    const auto* cancel = payloadOf<auth::AccountSignInCancel>(out[0]);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->attempt, attempt);

    RequestAuthState next(*mAuth);
    next.startTokenThenCode("partner-b", false, false);
    next.step();
    EXPECT_EQ(next.state(), RequestAuthState::State::Running);
    out = posted();
    ASSERT_EQ(out.size(), 1u);
    const auto* link = payloadOf<auth::AccountLinkRequest>(out[0]);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->token, "partner-b");
    EXPECT_GT(link->attempt, attempt);
    // The account side's answer for the abandoned attempt changes nothing.
    deliver(auth::AccountAuthUpdate{0, storeAuth(true, "access-a"), attempt});
    deliver(personae::PersonaeUpdate{1, storePersona("user-a"), attempt});
    EXPECT_TRUE(mAuth->isBusy());
    // Uses the current attempt number, so this time the answers count.
    signIn("access-b", "user-b");
    next.step();
    EXPECT_EQ(mAuth->currentUser().token, "partner-b");
}

// The bound on an authentication also closes the account side's page.
TEST_F(RequestAuthTest, AnAuthenticationPastItsBoundClosesThePage) {
    RequestAuthState state(*mAuth);
    state.startToken("partner", false, true);
    state.step();
    const uint64_t attempt = mAuth->currentAttempt();
    (void)posted();
    mNow += RequestAuthenticator::kAuthenticationTimeoutMs;
    // update() alone applies the bound, without a step from the waiting state, which learns of the
    // failure in its next step.
    mAuth->update();
    const std::vector<MessagePtr> out = posted();
    ASSERT_EQ(out.size(), 1u);
    const auto* cancel = payloadOf<auth::AccountSignInCancel>(out[0]);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->attempt, attempt);
    state.step();
    EXPECT_TRUE(state.failed());
}

// A silent link or a code request whose partners have all gone ends at once with its HTTP request;
// its late answer changes nothing, and the next partner's request goes out without waiting for it.
TEST_F(RequestAuthTest, AGivenUpIdentityRequestEndsWithItsHttpRequest) {
    enum class Step { SilentLink, Code };
    for (Step step : {Step::SilentLink, Step::Code}) {
        SCOPED_TRACE(static_cast<int>(step));
        mIdentity.sent.clear();
        mIdentity.cancelled.clear();
        if (step == Step::Code) {
            // With a user already authenticated, leaving goes straight to the code request, and
            // that is the one it abandons.
            ASSERT_TRUE(mAuth->authenticateToken("partner-a", false));
            signIn("access-a", "user-a");
            ASSERT_TRUE(mAuth->isAuthenticated());
        }
        auto leaving = std::make_unique<RequestAuthState>(*mAuth);
        if (step == Step::SilentLink) {
            leaving->startToken("partner-a", true, true);
        } else {
            leaving->startTokenThenCode("partner-a", false, false);
        }
        leaving->step();
        leaving->step();
        ASSERT_EQ(mIdentity.sent.size(), 1u);
        ASSERT_TRUE(mAuth->isBusy());
        // The id of the request just sent. In the first pass it is 1; next then sends 2, so in the
        // second pass it is 3.
        const int32_t held = mIdentity.sends;
        (void)posted();

        leaving.reset();
        mAuth->update();
        EXPECT_FALSE(mAuth->isBusy());
        EXPECT_EQ(mIdentity.cancelled, std::vector<int32_t>{held});
        // The late answer of the given-up request is dropped.
        mIdentity.answer("code=LATE&id_token=LATE");
        // The first pass ended with the good code MINE, so in the second pass this also shows that
        // an old result does not outlive a newer request.
        EXPECT_FALSE(mAuth->lastAuthCode().ok);
        for (const MessagePtr& message : posted()) {
            EXPECT_EQ(payloadOf<auth::AccountAuthRequest>(message), nullptr);
        }

        RequestAuthState next(*mAuth);
        next.startTokenThenCode("partner-a", false, false);
        next.step();
        // In the code case the user is still authenticated, so next has already sent its code
        // request in the step above.
        if (step == Step::SilentLink) {
            // No user yet: the next request links through the account side.
            EXPECT_EQ(next.state(), RequestAuthState::State::Running);
            EXPECT_EQ(posted().size(), 1u);
            signIn("access-a", "user-a");
            next.step();
        }
        ASSERT_EQ(mIdentity.sent.size(), 1u);
        EXPECT_NE(mIdentity.sent[0].request.url.find("/connect/auth?"), std::string::npos);
        mIdentity.answer("code=MINE&id_token=MINE");
        next.step();
        EXPECT_TRUE(next.succeeded());
        EXPECT_EQ(mAuth->lastAuthCode().authCode, "MINE");
        // Still the one id: the request of next was completed, not cancelled.
        EXPECT_EQ(mIdentity.cancelled, std::vector<int32_t>{held});
    }
}

} // namespace
