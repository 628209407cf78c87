#include "connect/auth/RequestAuthenticator.h"

#include <chrono>

#include "account/model/AuthMessages.h"
#include "foundation/datastore/DataStore.h"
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
        [this](const personaeMessages::PersonaeUpdate& update) { onPersonaeUpdate(update.storeKey); });
    mInbox.subscribeTo<personaeMessages::PersonaeError>(
        [this](const personaeMessages::PersonaeError&) { onPersonaeError(); });
    mInbox.subscribeTo<authMessages::AccountAuthUpdate>(
        [this](const authMessages::AccountAuthUpdate& update) {
            onAuthUpdate(update.status, update.authInfoKey);
        });
}

bool RequestAuthenticator::authenticateToken(const std::string& token, bool silent) {
    if (isBusy()) {
        return false;
    }
    mUser = AuthenticatedUser{};
    mUser.token = token;
    mTokenBusy = true;
    mPendingToken = token;
    mSilent = silent;
    mTokenStartedMs = mNowMs();
    if (silent) {
        std::weak_ptr<RequestAuthenticator*> self = mSelf;
        (void)mIdentity->linkOnDevice(
            mQueue,
            [self](const IdentityAuthResponse& result) {
                if (std::shared_ptr<RequestAuthenticator*> alive = self.lock()) {
                    (*alive)->onDeviceLinked(result);
                }
            },
            IdentityRequests::kExternalPartyXbox, token);
        return true;
    }
    authMessages::AccountLinkRequest link;
    link.linkingType = kLinkingTypeXbox;
    link.token = token;
    if (!mOutbox.post(foundation::messaging::makeMessage(std::move(link)))) {
        // A full Outbox would leave the authentication waiting for an answer that never comes.
        complete();
    }
    return true;
}

void RequestAuthenticator::onDeviceLinked(const IdentityAuthResponse& result) {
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
    if (!mOutbox.post(foundation::messaging::makeMessage(std::move(request)))) {
        complete();
    }
}

void RequestAuthenticator::onAuthUpdate(int32_t status, uint64_t authInfoKey) {
    std::shared_ptr<const domain::model::auth::AuthInfo> info =
        fromStore<domain::model::auth::AuthInfo>(authInfoKey);
    if (mTokenBusy) {
        if (!info || !info->loggedIn || status != kSignInOver) {
            complete();
            return;
        }
        mUser.authInfo = *info;
        return;
    }
    if (mUser.authenticated && status == kTokenRefreshed && info) {
        // Later authorization codes use the refreshed access token.
        mUser.authInfo = *info;
    }
}

void RequestAuthenticator::onPersonaeUpdate(uint64_t storeKey) {
    if (!mTokenBusy) {
        return;
    }
    if (std::shared_ptr<const domain::model::personae::PersonaInfo> persona =
            fromStore<domain::model::personae::PersonaInfo>(storeKey)) {
        mUser.personaInfo = *persona;
        mUser.authenticated = true;
    }
    complete();
}

void RequestAuthenticator::onPersonaeError() {
    if (mTokenBusy) {
        complete();
    }
}

void RequestAuthenticator::complete() {
    mTokenBusy = false;
    mPendingToken.clear();
    mSilent = false;
    if (!mUser.authenticated) {
        mUser = AuthenticatedUser{};
    }
}

void RequestAuthenticator::update() {
    if (mTokenBusy && mTimeoutMs > 0 && mNowMs() - mTokenStartedMs >= mTimeoutMs) {
        complete();
    }
}

bool RequestAuthenticator::requestAuthCode() {
    if (isBusy() || !mUser.authenticated) {
        return false;
    }
    mLastCode = IdentityAuthResponse{};
    mCodeBusy = true;
    std::weak_ptr<RequestAuthenticator*> self = mSelf;
    (void)mIdentity->getAuthCode(
        mQueue,
        [self](const IdentityAuthResponse& result) {
            if (std::shared_ptr<RequestAuthenticator*> alive = self.lock()) {
                (*alive)->onAuthCode(result);
            }
        },
        mUser.authInfo.accessToken);
    return true;
}

void RequestAuthenticator::onAuthCode(const IdentityAuthResponse& result) {
    if (!mCodeBusy) {
        return;
    }
    mCodeBusy = false;
    mLastCode = result;
}

void RequestAuthState::startToken(const std::string& token, bool silent, bool force) {
    if (mMode != Mode::NotStarted) {
        return;
    }
    mToken = token;
    mSilent = silent;
    mForce = force;
    mMode = Mode::TokenOnly;
    mState = State::Pending;
}

void RequestAuthState::startTokenThenCode(const std::string& token, bool silent, bool force) {
    if (mMode != Mode::NotStarted) {
        return;
    }
    mToken = token;
    mSilent = silent;
    mForce = force;
    mMode = Mode::TokenThenCode;
    mPhase = Phase::Token;
    mState = State::Pending;
}

void RequestAuthState::step() {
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
                mState = State::Pending;
                codeStep();
            } else if (mState == State::Failed) {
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
        if (!mForce && user.token == mToken) {
            mState = State::Succeeded;
        } else if (!mAuthenticator.isBusy()) {
            (void)mAuthenticator.authenticateToken(mToken, mSilent);
            mState = State::Running;
        }
    } else if (mState == State::Running) {
        if (mAuthenticator.isBusy()) {
            return;
        }
        mState = user.authenticated && user.token == mToken ? State::Succeeded : State::Failed;
    }
}

void RequestAuthState::codeStep() {
    if (mState == State::Pending) {
        if (mAuthenticator.isBusy()) {
            return;
        }
        if (mAuthenticator.isAuthenticated()) {
            (void)mAuthenticator.requestAuthCode();
            mState = State::Running;
        } else {
            mState = State::Failed;
        }
    } else if (mState == State::Running) {
        if (mAuthenticator.isBusy()) {
            return;
        }
        mState = mAuthenticator.lastAuthCode().ok ? State::Succeeded : State::Failed;
    }
}

} // namespace vyx::apps
