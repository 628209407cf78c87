/*
 * Runs one sign-in or one authorization code request at a time and shares it among the partner
 * requests that need it. A sign-in goes from authenticateToken, for a silent one through
 * onDeviceLinked, to an account update and then a persona update, which alone marks the user
 * authenticated. RequestAuthState is the side of a single request: its step polls the shared
 * state, starts work when the authenticator is idle and holds a share while it waits. Attempt
 * numbers keep late answers away from newer work, and expired shares tell update to give up work
 * nobody waits for.
 */
#include "connect/auth/RequestAuthenticator.h"

#include <chrono>

#include "account/model/AuthMessages.h"
#include "foundation/datastore/DataStore.h"
#include "foundation/logging/Log.h"
#include "foundation/messaging/Mailbox.h"
#include "foundation/messaging/Message.h"

namespace vyx::apps {

namespace {

namespace authMessages = domain::messages::auth;
namespace personaeMessages = domain::messages::personae;

constexpr int32_t kSignInOver = static_cast<int32_t>(authMessages::AuthUpdateStatus::SignInOver);
constexpr int32_t kTokenRefreshed = static_cast<int32_t>(authMessages::AuthUpdateStatus::TokenRefreshed);
constexpr int32_t kLinkingTypeXbox = static_cast<int32_t>(AccountLinkingType::Xbox);

int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <typename T>
std::shared_ptr<const T> fromStore(uint64_t key) {
    // A missing store looks like a missing entry, so callers have just one null case to handle.
    if (foundation::gDataStore == nullptr) {
        return nullptr;
    }
    return foundation::gDataStore->get<T>(key);
}

} // namespace

RequestAuthenticator::RequestAuthenticator(foundation::WorkQueueHandle queue,
                                           foundation::messaging::Mailbox& inbox,
                                           foundation::messaging::Mailbox& outbox)
    : RequestAuthenticator(queue, inbox, outbox, Options{}) {}

// mSelf is a shared holder of the raw this pointer, and the identity callbacks keep weak
// references to it. Once the authenticator is gone the lock fails and a late answer is dropped.
// Locking keeps the holder alive, not the authenticator, so destruction must not overlap a running
// callback.
RequestAuthenticator::RequestAuthenticator(foundation::WorkQueueHandle queue,
                                           foundation::messaging::Mailbox& inbox,
                                           foundation::messaging::Mailbox& outbox, Options options)
    : mQueue(queue), mInbox(inbox), mOutbox(outbox),
      mIdentity(options.identity ? std::move(options.identity) : std::make_unique<IdentityRequests>()),
      mNowMs(options.nowMs ? std::move(options.nowMs) : std::function<int64_t()>(&steadyNowMs)),
      mTimeoutMs(options.authenticationTimeoutMs), mSelf(std::make_shared<RequestAuthenticator*>(this)) {}

RequestAuthenticator::~RequestAuthenticator() = default;

void RequestAuthenticator::subscribe() {
    mInbox.subscribeTo<personaeMessages::PersonaeUpdate>(
        [this](const personaeMessages::PersonaeUpdate& update) {
            onPersonaeUpdate(update.storeKey, update.attempt);
        });
    mInbox.subscribeTo<personaeMessages::PersonaeError>(
        [this](const personaeMessages::PersonaeError& error) { onPersonaeError(error.attempt); });
    mInbox.subscribeTo<authMessages::AccountAuthUpdate>(
        [this](const authMessages::AccountAuthUpdate& update) {
            onAuthUpdate(update.status, update.authInfoKey, update.attempt);
        });
}

// False means that other work is in progress and nothing was changed. True means only that the
// attempt was taken up: if the message cannot be posted it ends at once, and the caller sees an
// idle authenticator without an authenticated user.
bool RequestAuthenticator::authenticateToken(const std::string& token, bool silent, ReplyLines lines) {
    if (isBusy()) {
        return false;
    }
    // The previous user goes first, so a failed sign-in cannot leave the old one in place. The
    // token is stored right away, which lets requests recognise the sign-in in progress as their
    // own.
    mUser = AuthenticatedUser{};
    mUser.token = token;
    mTokenBusy = true;
    mPendingToken = token;
    mSilent = silent;
    mTokenStartedMs = mNowMs();
    // Answers carry this number back. If attempt 4 was given up and 5 is running, a late answer to
    // 4 does not match and is ignored.
    const uint64_t attempt = ++mAttempt;
    // Shares handed out for earlier work must not count as waiters for this one.
    mWaiters.reset();
    mJoined = false;
    if (silent) {
        std::weak_ptr<RequestAuthenticator*> self = mSelf;
        mLinkRequest = mIdentity->linkOnDevice(
            mQueue,
            [self, attempt](const IdentityAuthResponse& result) {
                std::shared_ptr<RequestAuthenticator*> alive = self.lock();
                if (alive && (*alive)->answersCurrent(attempt)) {
                    (*alive)->onDeviceLinked(result);
                }
            },
            IdentityRequests::kExternalPartyXbox, token, lines);
        return true;
    }
    authMessages::AccountLinkRequest link;
    link.linkingType = kLinkingTypeXbox;
    link.token = token;
    link.attempt = attempt;
    if (!mOutbox.post(foundation::messaging::makeMessage(std::move(link)))) {
        // A full Outbox would leave the authentication waiting for an answer that never comes.
        complete();
    }
    return true;
}

void RequestAuthenticator::onDeviceLinked(const IdentityAuthResponse& result) {
    // The link request is finished; clearing its handle first keeps complete from cancelling it.
    mLinkRequest = 0;
    if (!mTokenBusy) {
        return;
    }
    if (!result.ok) {
        complete();
        return;
    }
    authMessages::AccountAuthRequest request;
    request.authCode = result.authCode;
    request.idToken = result.idToken;
    // The same attempt number continues into the second half of the silent sign-in, so
    // onAuthUpdate accepts the answer.
    request.attempt = mAttempt;
    if (!mOutbox.post(foundation::messaging::makeMessage(std::move(request)))) {
        complete();
    }
}

void RequestAuthenticator::onAuthUpdate(int32_t status, uint64_t authInfoKey, uint64_t attempt) {
    std::shared_ptr<const domain::model::auth::AuthInfo> info =
        fromStore<domain::model::auth::AuthInfo>(authInfoKey);
    if (mTokenBusy) {
        if (attempt != mAttempt) {
            return; // another sign-in's answer, or one that came after its authentication ended
        }
        if (!info || !info->loggedIn || status != kSignInOver) {
            complete();
            return;
        }
        // Not the end yet: the authenticator stays busy until the persona update or error for this
        // attempt arrives.
        mUser.authInfo = *info;
        return;
    }
    // With no sign-in running, a refresh is taken whatever its attempt number, but only for a user
    // who is already authenticated.
    if (mUser.authenticated && status == kTokenRefreshed && info) {
        // Later authorization codes use the refreshed access token.
        mUser.authInfo = *info;
    }
}

void RequestAuthenticator::onPersonaeUpdate(uint64_t storeKey, uint64_t attempt) {
    if (!answersCurrent(attempt)) {
        return;
    }
    // If the persona is no longer in the store, the user stays unauthenticated and complete treats
    // the sign-in as failed.
    if (std::shared_ptr<const domain::model::personae::PersonaInfo> persona =
            fromStore<domain::model::personae::PersonaInfo>(storeKey)) {
        mUser.personaInfo = *persona;
        mUser.authenticated = true;
    }
    complete();
}

void RequestAuthenticator::onPersonaeError(uint64_t attempt) {
    if (answersCurrent(attempt)) {
        complete();
    }
}

// The single end of a sign-in, good or bad. Waiting requests learn of it by polling: isBusy turns
// false and the user shows the outcome.
void RequestAuthenticator::complete() {
    if (mLinkRequest != 0) {
        mIdentity->cancel(mLinkRequest);
        mLinkRequest = 0;
    }
    mTokenBusy = false;
    mWaiters.reset();
    mJoined = false;
    mPendingToken.clear();
    mSilent = false;
    // Drops a half-filled user, token included, so that a later request with the same token does
    // not take the failed sign-in for a valid one.
    if (!mUser.authenticated) {
        mUser = AuthenticatedUser{};
    }
}

// Called from every request's step. A code request is given up here only when its waiters are
// gone; the time limit applies to sign-ins.
void RequestAuthenticator::update() {
    if (mCodeBusy) {
        if (mJoined && mWaiters.expired()) {
            VYX_LOG_INFO("Authorization code request given up: no partner request waits for it any more");
            abandonCode();
        }
        return;
    }
    if (!mTokenBusy) {
        return;
    }
    // A limit of zero or less turns the timeout off. The bound is inclusive: with a limit of 30000
    // ms, an elapsed time of exactly 30000 gives up.
    if (mTimeoutMs > 0 && mNowMs() - mTokenStartedMs >= mTimeoutMs) {
        VYX_LOG_WARN("Sign-in for a partner request not finished after {} s: given up", mTimeoutMs / 1000);
        abandon();
    } else if (mJoined && mWaiters.expired()) {
        VYX_LOG_INFO("Sign-in given up: no partner request waits for it any more");
        abandon();
    }
}

void RequestAuthenticator::abandon() {
    // Without it, a page would stay open for nobody and take the next request's link.
    authMessages::AccountSignInCancel cancel;
    // The number tells the account side which sign-in to drop. The local sign-in ends even if this
    // message cannot be posted.
    cancel.attempt = mAttempt;
    (void)mOutbox.post(foundation::messaging::makeMessage(cancel));
    complete();
}

void RequestAuthenticator::abandonCode() {
    // Closed unanswered, so that the next partner request starts at once.
    mIdentity->cancel(mCodeRequest);
    mCodeRequest = 0;
    mCodeBusy = false;
    mLastCode = IdentityAuthResponse{};
    mWaiters.reset();
    mJoined = false;
}

// Returns a share in the running work, or null when idle. Holding it is what counts as waiting:
// when the last holder lets go, mWaiters expires and update gives the work up.
std::shared_ptr<const uint64_t> RequestAuthenticator::joinAuthentication() {
    if (!isBusy()) {
        return nullptr;
    }
    std::shared_ptr<const uint64_t> share = mWaiters.lock();
    if (!share) {
        share = std::make_shared<const uint64_t>(mTokenBusy ? mAttempt : mCodeAttempt);
        mWaiters = share;
    }
    // An expired mWaiters alone is ambiguous, since it also looks so before anyone has joined.
    // This flag limits giving up to work that once had a waiter.
    mJoined = true;
    return share;
}

// Needs an idle authenticator and an authenticated user, because the code is requested with that
// user's access token.
bool RequestAuthenticator::requestAuthCode(ReplyLines lines) {
    if (isBusy() || !mUser.authenticated) {
        return false;
    }
    // Cleared so that a request cannot read the previous code as its own result.
    mLastCode = IdentityAuthResponse{};
    mCodeBusy = true;
    mWaiters.reset();
    mJoined = false;
    const uint64_t attempt = ++mCodeAttempt;
    std::weak_ptr<RequestAuthenticator*> self = mSelf;
    mCodeRequest = mIdentity->getAuthCode(
        mQueue,
        [self, attempt](const IdentityAuthResponse& result) {
            std::shared_ptr<RequestAuthenticator*> alive = self.lock();
            // Drops the answer to an older code request when a newer one has started.
            if (alive && (*alive)->mCodeAttempt == attempt) {
                (*alive)->onAuthCode(result);
            }
        },
        mUser.authInfo.accessToken, lines);
    return true;
}

void RequestAuthenticator::onAuthCode(const IdentityAuthResponse& result) {
    // Catches an answer that arrives after abandonCode, which leaves mCodeAttempt unchanged and so
    // does not fail the callback's number check.
    if (!mCodeBusy) {
        return;
    }
    mCodeRequest = 0;
    mCodeBusy = false;
    mWaiters.reset();
    mJoined = false;
    mLastCode = result;
}

// Only records the parameters; the work begins with the first step. A second start is ignored, so
// one state serves one request.
void RequestAuthState::startToken(const std::string& token, bool silent, bool force, ReplyLines lines) {
    if (mMode != Mode::NotStarted) {
        return;
    }
    mLines = lines;
    mToken = token;
    mSilent = silent;
    mForce = force;
    mMode = Mode::TokenOnly;
    mState = State::Pending;
}

void RequestAuthState::startTokenThenCode(const std::string& token, bool silent, bool force,
                                          ReplyLines lines) {
    if (mMode != Mode::NotStarted) {
        return;
    }
    mLines = lines;
    mToken = token;
    mSilent = silent;
    mForce = force;
    mMode = Mode::TokenThenCode;
    mPhase = Phase::Token;
    mState = State::Pending;
}

void RequestAuthState::step() {
    // Comes first so that timed-out or abandoned work is cleared before this request checks
    // isBusy, and it can start its own in the same step.
    mAuthenticator.update();
    switch (mMode) {
    case Mode::TokenOnly:
        tokenStep();
        break;
    case Mode::CodeOnly:
        codeStep();
        break;
    case Mode::TokenThenCode:
        if (mPhase == Phase::Token) {
            tokenStep();
            if (mState == State::Succeeded) {
                mPhase = Phase::Code;
                // Back to Pending before the step returns, so the caller never sees success
                // between the token and the code.
                mState = State::Pending;
                codeStep();
            } else if (mState == State::Failed) {
                // Later steps do nothing, and the failed state stays readable.
                mPhase = Phase::Done;
            }
        } else if (mPhase == Phase::Code) {
            codeStep();
            if (mState == State::Succeeded || mState == State::Failed) {
                mPhase = Phase::Done;
            }
        }
        break;
    case Mode::NotStarted:
        break;
    }
}

void RequestAuthState::tokenStep() {
    const AuthenticatedUser& user = mAuthenticator.currentUser();
    if (mState == State::Pending) {
        // The token also matches while its sign-in is still running; with a code to follow,
        // codeStep then waits for that sign-in to end.
        if (!mForce && user.token == mToken) {
            mState = State::Succeeded;
        } else if (!mAuthenticator.isBusy()) {
            (void)mAuthenticator.authenticateToken(mToken, mSilent, mLines);
            // If the sign-in has already ended because its message could not be posted, this is
            // null, and the next step finds the authenticator idle and fails.
            mWaiting = mAuthenticator.joinAuthentication();
            mState = State::Running;
        }
    } else if (mState == State::Running) {
        if (mAuthenticator.isBusy()) {
            return;
        }
        mWaiting.reset();
        // The token is compared as well, because another request may have signed in a different
        // user between two steps of this one.
        mState = user.authenticated && user.token == mToken ? State::Succeeded : State::Failed;
    }
}

void RequestAuthState::codeStep() {
    if (mState == State::Pending) {
        if (mAuthenticator.isBusy()) {
            // Passed on the token of the authentication in progress: it waits for that one too.
            if (!mWaiting && mAuthenticator.currentAttempt() != 0 &&
                mAuthenticator.currentUser().token == mToken) {
                // Holding a share keeps the sign-in alive even if the request that started it goes
                // away.
                mWaiting = mAuthenticator.joinAuthentication();
            }
            return;
        }
        mWaiting.reset();
        // Checked only once idle, when the outcome of the sign-in is settled. Without an
        // authenticated user no code can be requested, so the request fails here.
        if (mAuthenticator.isAuthenticated()) {
            (void)mAuthenticator.requestAuthCode(mLines);
            // The code is this request's alone: once it is gone, nobody waits for the code.
            mWaiting = mAuthenticator.joinAuthentication();
            mState = State::Running;
        } else {
            mState = State::Failed;
        }
    } else if (mState == State::Running) {
        if (mAuthenticator.isBusy()) {
            return;
        }
        mWaiting.reset();
        mState = mAuthenticator.lastAuthCode().ok ? State::Succeeded : State::Failed;
    }
}

} // namespace vyx::apps
