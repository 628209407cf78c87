#include "connect/requests/ContentRequests.h"

#include "connect/bgs/IBackgroundService.h"
#include "connect/offers/BigStoreIdMapper.h"
#include "connect/requests/RequestTelemetry.h"
#include "connect/status/ContentState.h"
#include "connect/status/ContentStatusTracker.h"
#include "foundation/logging/Log.h"

namespace vyx::apps {

namespace {

constexpr int32_t kAlreadyInstalling = 1001;
constexpr int32_t kAlreadyInstalled = 1002;
constexpr int32_t kAuthenticationFailed = -1000;
constexpr int32_t kUnrecognizedContent = -1005;
constexpr int32_t kWrongState = -1006;
constexpr int32_t kTokenEmpty = -1007;

template <typename Call, typename Reply>
void finishWith(Call& call, const char* eventName, const ContentReply& result) {
    Reply reply;
    reply.mutable_status()->set_code(result.code);
    reply.mutable_status()->set_message(result.message);
    call.reply(reply);
    sendRequestTelemetryEnd(call.id(), eventName, result.code, result.message);
}

// The common start: the start event, then the token check; false when already answered.
template <typename Request>
bool startAuthenticated(Request& request, const char* eventName, RequestAuthState& auth,
                        ContentReply& refusal) {
    sendRequestTelemetryStart(request.id(), eventName, request.describe());
    if (!request.request.has_auth() || request.request.auth().token().empty()) {
        refusal = {kTokenEmpty, "token is empty"};
        return false;
    }
    auth.startTokenThenCode(request.request.auth().token(), false, false);
    return true;
}

} // namespace

GameView viewOfContent(const ContentStatusTracker& tracker, const std::string& contentId) {
    GameView game;
    game.slug = BigStoreIdMapper::findByMicrosoftId(contentId).gameSlug;
    if (!game.slug.empty() && tracker.contains(game.slug)) {
        game.tracked = true;
        game.state = tracker.at(game.slug).state();
        game.offerId = tracker.offerIdOf(game.slug);
    }
    return game;
}

UserCredentials credentialsOf(const AuthenticatedUser& user, const IdentityAuthResponse& code) {
    return {code.authCode, code.idToken, user.personaInfo.pd};
}

ContentReply performInstall(IBackgroundService& service, const GameView& game, const UserCredentials& user) {
    if (game.slug.empty() || !game.tracked) {
        return {kUnrecognizedContent, "Unrecognized Content ID"};
    }
    // Installable first: a pending patch (states 8 and 9) is installed, not "already installed".
    if (isInstallable(game.state)) {
        (void)service.sendInstallGame(user.authCode, user.idToken, user.corvixId, game.slug);
        return {connect::OK, "Install request received"};
    }
    if (isInstalling(game.state)) {
        return {kAlreadyInstalling, "Content already installing"};
    }
    if (isInstalled(game.state)) {
        return {kAlreadyInstalled, "Content already installed"};
    }
    return {kWrongState, "Content not in an installable state"};
}

ContentReply performLaunch(IBackgroundService& service, const GameView& game, const UserCredentials& user) {
    if (game.slug.empty() || !game.tracked) {
        return {kUnrecognizedContent, "content not found"};
    }
    if (!isLaunchable(game.state)) {
        return {kWrongState, "content not in a launchable state"};
    }
    (void)service.sendLaunchGame(user.authCode, user.idToken, user.corvixId, game.offerId);
    return {connect::OK, "launch requested"};
}

ContentReply performOpenDesktop(IBackgroundService& service, const UserCredentials& user) {
    (void)service.sendLaunchClient(user.authCode, user.idToken, user.corvixId);
    return {connect::OK, "Open desktop client requested"};
}

void InstallRequest::onStart() {
    ContentReply refusal;
    if (!startAuthenticated(*this, "connect.install", mAuth, refusal)) {
        answer(refusal);
    }
}

void InstallRequest::onUpdate() {
    mAuth.step();
    if (mAuth.succeeded()) {
        const IdentityAuthResponse code = mAuthenticator.lastAuthCode();
        answer(performInstall(mService, viewOfContent(mTracker, request.content_id()),
                              credentialsOf(mAuthenticator.currentUser(), code)));
    } else if (mAuth.failed()) {
        VYX_LOG_ERROR("authentication failed");
        answer({kAuthenticationFailed, "authentication failed"});
    }
}

void InstallRequest::answer(const ContentReply& result) {
    finishWith<InstallRequest, connect::InstallReply>(*this, "connect.install", result);
}

void LaunchRequest::onStart() {
    ContentReply refusal;
    if (!startAuthenticated(*this, "connect.launch", mAuth, refusal)) {
        answer(refusal);
    }
}

void LaunchRequest::onUpdate() {
    mAuth.step();
    if (mAuth.succeeded()) {
        const IdentityAuthResponse code = mAuthenticator.lastAuthCode();
        answer(performLaunch(mService, viewOfContent(mTracker, request.content_id()),
                             credentialsOf(mAuthenticator.currentUser(), code)));
    } else if (mAuth.failed()) {
        VYX_LOG_ERROR("authentication failed");
        answer({kAuthenticationFailed, "authentication failed"});
    }
}

void LaunchRequest::answer(const ContentReply& result) {
    finishWith<LaunchRequest, connect::LaunchReply>(*this, "connect.launch", result);
}

void OpenDesktopRequest::onStart() {
    ContentReply refusal;
    if (!startAuthenticated(*this, "connect.openDesktop", mAuth, refusal)) {
        answer(refusal);
    }
}

void OpenDesktopRequest::onUpdate() {
    mAuth.step();
    if (mAuth.succeeded()) {
        const IdentityAuthResponse code = mAuthenticator.lastAuthCode();
        answer(performOpenDesktop(mService, credentialsOf(mAuthenticator.currentUser(), code)));
    } else if (mAuth.failed()) {
        VYX_LOG_ERROR("authentication failed");
        answer({kAuthenticationFailed, "authentication failed"});
    }
}

void OpenDesktopRequest::answer(const ContentReply& result) {
    finishWith<OpenDesktopRequest, connect::OpenDesktopReply>(*this, "connect.openDesktop", result);
}

} // namespace vyx::apps
