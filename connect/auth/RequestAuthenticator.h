#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "account/model/AuthModels.h"
#include "account/model/PersonaModels.h"
#include "connect/identity/IdentityRequests.h"
#include "foundation/core/WorkQueue.h"

namespace vyx::foundation::messaging {
class Mailbox;
}

namespace vyx::apps {

// The user the partner's token was last authenticated for.
struct AuthenticatedUser {
    bool authenticated = false;
    std::string token;
    domain::model::auth::AuthInfo authInfo;
    domain::model::personae::PersonaInfo personaInfo;
};

// Makes sure the account side has a signed-in user for a partner token, and fetches authorization
// codes for that user. One authentication or code request at a time; everything runs on the
// connect component's kernel thread, so nothing here is locked.
class RequestAuthenticator {
public:
    // An authentication still unanswered after this long ends as a failure, so that a lost
    // answer cannot hold every later request forever. The account side may show a sign-in page,
    // so the bound is generous.
    static constexpr int64_t kAuthenticationTimeoutMs = 5 * 60 * 1000;

    struct Options {
        // Null: a default IdentityRequests.
        std::unique_ptr<IdentityRequests> identity;
        // Milliseconds of a monotonic clock; empty: the steady clock.
        std::function<int64_t()> nowMs;
        int64_t authenticationTimeoutMs = kAuthenticationTimeoutMs;
    };

    RequestAuthenticator(foundation::WorkQueueHandle queue, foundation::messaging::Mailbox& inbox,
                         foundation::messaging::Mailbox& outbox);
    RequestAuthenticator(foundation::WorkQueueHandle queue, foundation::messaging::Mailbox& inbox,
                         foundation::messaging::Mailbox& outbox, Options options);
    ~RequestAuthenticator();
    RequestAuthenticator(const RequestAuthenticator&) = delete;
    RequestAuthenticator& operator=(const RequestAuthenticator&) = delete;

    // Subscribes the Inbox to PersonaeUpdate, PersonaeError and AccountAuthUpdate; once, before the
    // Inbox is registered with the router.
    void subscribe();

    // Starts authenticating `token`: silent exchanges it at the identity service's device-linking
    // endpoint, otherwise the account side links it. False, and nothing changes, when busy.
    // `lines`: whether the identity service's failed replies are logged (those of the call that
    // asked for it).
    [[nodiscard]] bool authenticateToken(const std::string& token, bool silent,
                                         ReplyLines lines = ReplyLines::Written);
    // Starts fetching an authorization code for the current user. False when busy or when no user
    // is authenticated.
    [[nodiscard]] bool requestAuthCode(ReplyLines lines = ReplyLines::Written);
    // Ends an authentication that has waited too long, or an authentication or code request that
    // no request waits for any more; called once per tick by the owner and by waiting requests.
    void update();

    // A request that waits for the authentication or code request in progress holds what this
    // returns while it waits; once no request holds it, it ends at once (failed) with its HTTP
    // requests, and for an authentication the account side is told to drop the sign-in. Empty when
    // nothing runs.
    [[nodiscard]] std::shared_ptr<const uint64_t> joinAuthentication();
    // The number of the authentication in progress (0: none); bus answers carry it back.
    uint64_t currentAttempt() const { return mTokenBusy ? mAttempt : 0; }

    bool isBusy() const { return mTokenBusy || mCodeBusy; }
    bool isAuthenticated() const { return mUser.authenticated; }
    const AuthenticatedUser& currentUser() const { return mUser; }
    const IdentityAuthResponse& lastAuthCode() const { return mLastCode; }

private:
    void onDeviceLinked(const IdentityAuthResponse& result);
    void onAuthUpdate(int32_t status, uint64_t authInfoKey, uint64_t attempt);
    void onPersonaeUpdate(uint64_t storeKey, uint64_t attempt);
    void onPersonaeError(uint64_t attempt);
    void onAuthCode(const IdentityAuthResponse& result);
    void complete();
    // Ends the authentication in progress as failed and tells the account side to drop it.
    void abandon();
    void abandonCode();
    bool answersCurrent(uint64_t attempt) const { return mTokenBusy && attempt == mAttempt; }

    foundation::WorkQueueHandle mQueue;
    foundation::messaging::Mailbox& mInbox;
    foundation::messaging::Mailbox& mOutbox;
    std::unique_ptr<IdentityRequests> mIdentity;
    std::function<int64_t()> mNowMs;
    int64_t mTimeoutMs;
    bool mTokenBusy = false;
    std::string mPendingToken;
    bool mSilent = false;
    int64_t mTokenStartedMs = 0;
    // Numbers authentications; an answer for another number is not this one's.
    uint64_t mAttempt = 0;
    // The waiting requests' share; `mJoined` once any request took one.
    std::weak_ptr<const uint64_t> mWaiters;
    bool mJoined = false;
    // The identity requests in flight (0: none).
    int32_t mLinkRequest = 0;
    int32_t mCodeRequest = 0;
    bool mCodeBusy = false;
    uint64_t mCodeAttempt = 0;
    IdentityAuthResponse mLastCode;
    AuthenticatedUser mUser;
    // Identity completions that arrive after the authenticator is gone find this expired.
    std::shared_ptr<RequestAuthenticator*> mSelf;
};

// The authentication of one request, stepped once per tick by its owner until it succeeded or
// failed.
class RequestAuthState {
public:
    enum class Mode : int32_t { NotStarted = 0, TokenOnly = 1, CodeOnly = 2, TokenThenCode = 3 };
    enum class Phase : int32_t { Done = 0, Token = 1, Code = 2 };
    enum class State : int32_t { Idle = 0, Pending = 1, Running = 2, Succeeded = 3, Failed = 4 };

    explicit RequestAuthState(RequestAuthenticator& authenticator) : mAuthenticator(authenticator) {}

    // `lines`: the call's lines are written (see ReplyLines).
    void startToken(const std::string& token, bool silent, bool force,
                    ReplyLines lines = ReplyLines::Written);
    void startTokenThenCode(const std::string& token, bool silent, bool force,
                            ReplyLines lines = ReplyLines::Written);
    void step();

    bool succeeded() const { return mState == State::Succeeded; }
    bool failed() const { return mState == State::Failed; }
    Mode mode() const { return mMode; }
    Phase phase() const { return mPhase; }
    State state() const { return mState; }

private:
    void tokenStep();
    void codeStep();

    RequestAuthenticator& mAuthenticator;
    Mode mMode = Mode::NotStarted;
    Phase mPhase = Phase::Done;
    State mState = State::Idle;
    std::string mToken;
    bool mSilent = false;
    bool mForce = false;
    ReplyLines mLines = ReplyLines::Written;
    // Held while this request waits for an authentication.
    std::shared_ptr<const uint64_t> mWaiting;
};

} // namespace vyx::apps
