/*
 * Chains the coordinators into one sign-in cycle: a code from the code coordinator goes to the
 * token coordinator, whose session, renewal or error replaces the single stored AuthInfo and is
 * announced as an AccountAuthUpdate. A finished sign-out empties the store and requests a new
 * sign-in. The number of a sign-in request travels along, first in pendingAttempt while its code
 * is exchanged, then in storedAttempt once its session is stored, so that a cancellation can be
 * matched to the right stage. onAttach hands out the work queue, and onTick drives the
 * coordinators.
 */
#include "account/signin/AuthComponent.h"

#include "account/model/AuthMessages.h"
#include "account/model/AuthModels.h"
#include "account/signin/AuthViewController.h"
#include "account/signin/LogoutCoordinator.h"
#include "foundation/datastore/DataStore.h"
#include "foundation/logging/Log.h"
#include "foundation/messaging/Message.h"
#include "online/webprofile/ICookieJar.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::components::auth {

using domain::messages::auth::AccountAuthReset;
using domain::messages::auth::AccountAuthUpdate;
using domain::messages::auth::AccountSignOutCompleted;
using domain::messages::auth::AccountTokenRefreshRequest;
using domain::messages::auth::AuthUpdateStatus;
using domain::messages::ui::ShowErrorDialog;
using domain::model::auth::AuthInfo;
using domain::model::session::LoginSession;

namespace {
constexpr int32_t kTokenErrorDialog = 10000;
} // namespace

class AuthComponent::Impl {
public:
    Impl(AuthComponent& owner, Services services)
        : component(owner), authCode(owner.inbox(), std::move(services.authCode)),
          accessToken(std::move(services.accessToken)), logout(owner.inbox()) {
        // Linking drops the stored AuthInfo before the exchange starts, without announcing it; the
        // plain code path below keeps the old one until the exchange is answered.
        authCode.addLinkCodeObtainedListener([this](const AuthData& data, AccountLinkingType) {
            removeAuthInfo();
            // The number is copied now because the code coordinator names the request only while
            // its listeners are being told, and the session arrives later.
            pendingAttempt = authCode.requestAttempt();
            accessToken.requestAccessToken(data);
        });
        // An abort is announced with the same SignInOver status as a completed sign-in, so the
        // status alone does not tell them apart; the AuthInfo behind the key is empty here.
        authCode.addAbortedListener([this]() {
            pendingAttempt = 0;
            replaceAndAnnounce(AuthInfo{}, AuthUpdateStatus::SignInOver, authCode.requestAttempt());
        });
        authCode.addCodeObtainedListener([this](const AuthData& data) {
            sendAuthCheckpoint("auth_retrieved");
            pendingAttempt = authCode.requestAttempt();
            accessToken.requestAccessToken(data);
        });
        authCode.cancelledListeners.addListener([this](uint64_t attempt) {
            // 0 stands for "none" in both fields, so without this check a cancellation numbered 0
            // would match an idle pendingAttempt and stop an exchange that has no number.
            if (attempt == 0) {
                return;
            }
            // With request 7 being exchanged and the session of 5 stored, giving up 7 ends only
            // the exchange, and giving up 5 withdraws only the stored session. Any other number
            // matches neither branch and changes nothing.
            if (pendingAttempt == attempt) {
                // Its code exchange ends now: its answer must not complete or fail a later sign-in.
                VYX_LOG_INFO("Sign-in token request given up: nobody waits for it any more");
                pendingAttempt = 0;
                accessToken.cancelAccessTokenRequest();
            } else if (storedAttempt == attempt) {
                // Given up while its profile is fetched: its session is taken back, so that the
                // store never holds it beside the profile of whoever signed in before.
                VYX_LOG_INFO(
                    "Session of a sign-in that was given up withdrawn: nobody waits for it any more");
                // Renewal stops before the removal; a later renewal would otherwise store the
                // session again through the refreshed listener.
                accessToken.stopTokenRefresh();
                removeAuthInfo();
            }
        });
        accessToken.addLoginCompleteListener([this](const LoginSession& session) {
            sendAuthCheckpoint("login_complete");
            if (auto* jar = services::qtUtils::processCookieJar()) {
                jar->save();
            }
            const uint64_t attempt = takeAttempt();
            // This call clears storedAttempt through removeAuthInfo(), so the number is recorded
            // only afterwards, and only if the store accepted the session.
            replaceAndAnnounce(AuthInfo::fromSession(session), AuthUpdateStatus::SignInOver, attempt);
            if (hasAuthInfo) {
                storedAttempt = attempt;
            }
        });
        accessToken.addSessionRefreshedListener([this](const LoginSession& session) {
            // Saved first because replacing the AuthInfo resets storedAttempt to 0. The
            // announcement itself carries attempt 0, as a renewal answers no sign-in request.
            const uint64_t attempt = storedAttempt;
            replaceAndAnnounce(AuthInfo::fromSession(session), AuthUpdateStatus::TokenRefreshed);
            if (hasAuthInfo) {
                storedAttempt = attempt; // the same session, renewed
            }
        });
        accessToken.addErrorListener([this](AccessTokenError) {
            publish(ShowErrorDialog{kTokenErrorDialog});
            // A failed refresh of the old session is not the answer to the sign-in under way.
            const uint64_t attempt = accessToken.exchanging() ? 0 : takeAttempt();
            // During an exchange the attempt sent is 0 and pendingAttempt stays set, so the
            // exchange can still report under its own number. The stored AuthInfo is emptied in
            // both cases.
            replaceAndAnnounce(AuthInfo{}, AuthUpdateStatus::TokenError, attempt);
        });
        // The result is not looked at: a sign-out that ended in an error also drops the local
        // session and leads to a new sign-in request.
        logout.addLogoutFinishedListener([this](LogoutResult) {
            accessToken.stopTokenRefresh();
            removeAuthInfo();
            publish(AccountSignOutCompleted{});
            authCode.requestAuthCode(AuthCodeRequest{0, 0, std::string()});
        });
    }

    AuthComponent& component;
    AuthCodeCoordinator authCode;
    AccessTokenCoordinator accessToken;
    LogoutCoordinator logout;
    // authInfoHandle means something only while this is true; 0 in the handle is not used as a
    // marker.
    bool hasAuthInfo = false;
    uint64_t authInfoHandle = 0;
    // The sign-in request whose code is being exchanged for a session (0: none).
    uint64_t pendingAttempt = 0;
    // The sign-in request whose session the stored AuthInfo holds (0: none, or not a request's).
    uint64_t storedAttempt = 0;

    // Reads and clears in one step, so that one request's number is reported as answered once at
    // most.
    uint64_t takeAttempt() {
        const uint64_t attempt = pendingAttempt;
        pendingAttempt = 0;
        return attempt;
    }

    template <typename T>
    void publish(T payload) {
        // A full Outbox drops the message, as every bus sender does.
        (void)component.outbox().post(foundation::messaging::makeMessage(std::move(payload)));
    }

    void removeAuthInfo() {
        if (hasAuthInfo && foundation::gDataStore != nullptr) {
            foundation::gDataStore->remove(authInfoHandle);
        }
        hasAuthInfo = false;
        authInfoHandle = 0;
        storedAttempt = 0;
    }

    // The old entry goes first, so at most one AuthInfo of this component is in the store. If
    // there is no store, or add() leaves the key at ~0, nothing counts as stored, but the update
    // is still published with that key.
    void replaceAndAnnounce(AuthInfo info, AuthUpdateStatus status, uint64_t attempt = 0) {
        removeAuthInfo();
        uint64_t key = ~0ULL;
        if (auto* store = foundation::gDataStore) {
            // Taken before info is moved into the shared object in the next call.
            const std::string keyText = info.storeKeyText();
            uint64_t handle = 0;
            store->add(std::make_shared<const AuthInfo>(std::move(info)), AuthInfo::kTypeName, keyText, key,
                       handle);
            if (key != ~0ULL) {
                hasAuthInfo = true;
                authInfoHandle = handle;
            }
        }
        publish(AccountAuthUpdate{static_cast<int32_t>(status), key, attempt});
    }

    // Cookies are cleared before the empty AuthInfo is announced; the update carries attempt 0
    // because it answers no request.
    void onAuthReset() {
        if (auto* jar = services::qtUtils::processCookieJar()) {
            jar->clear();
        }
        replaceAndAnnounce(AuthInfo{}, AuthUpdateStatus::Reset);
    }
};

AuthComponent::AuthComponent() : AuthComponent(Services{}) {}

// The base is built before mImpl, so inbox() can already be used when Impl passes it to the
// coordinators.
AuthComponent::AuthComponent(Services services)
    : AppComponentBase("Authentication Component", 32, 32),
      mImpl(std::make_unique<Impl>(*this, std::move(services))) {}

AuthComponent::~AuthComponent() = default;

void AuthComponent::onAttach(foundation::WorkQueueHandle handle) {
    Impl* impl = mImpl.get();
    inbox().subscribeTo<AccountAuthReset>([impl](const AccountAuthReset&) { impl->onAuthReset(); });
    inbox().subscribeTo<AccountTokenRefreshRequest>(
        [impl](const AccountTokenRefreshRequest&) { impl->accessToken.retrieveRefreshToken(); });
    impl->authCode.setWorkQueue(handle);
    // A missing address is only logged; attaching goes on and the coordinators still get their
    // queue.
    const auto* config = services::settings::gConfigSystem;
    if (config == nullptr || config->get("app.login.url", "").empty()) {
        VYX_LOG_INFO("Identity service has no address (app.login.url): sign-in is not available");
    }
    impl->accessToken.setWorkQueue(handle);
    impl->logout.setWorkQueue(handle);
}

// The code coordinator goes first, so a code it reports during its update reaches the token
// coordinator before that one's own update in the same tick.
void AuthComponent::onTick() {
    mImpl->authCode.update();
    mImpl->accessToken.update();
    mImpl->logout.update();
}

AuthCodeCoordinator& AuthComponent::authCodeCoordinator() {
    return mImpl->authCode;
}
AccessTokenCoordinator& AuthComponent::accessTokenCoordinator() {
    return mImpl->accessToken;
}
LogoutCoordinator& AuthComponent::logoutCoordinator() {
    return mImpl->logout;
}

} // namespace vyx::components::auth
