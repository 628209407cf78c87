/*
 * Carries out the partner's install, launch and open-desktop calls by passing them to the
 * background service for an authenticated user. onStart begins the token check; onUpdate then
 * steps it, and once it succeeds, picks an action by the game's state and sends it. DeliveryWait
 * holds back the success answer until the service has taken the message, or turns it into an
 * error. Every outcome leaves through the request's answer(), which sends the reply and the
 * closing telemetry event with the same code and text.
 */
#include "connect/requests/ContentRequests.h"

#include "connect/bgs/IBackgroundService.h"
#include "connect/offers/BigStoreIdMapper.h"
#include "connect/requests/RequestTelemetry.h"
#include "connect/status/ContentState.h"
#include "connect/status/ContentStatusTracker.h"
#include "foundation/logging/Log.h"

namespace vyx::apps {

namespace {

// The two "already" outcomes are positive codes, while the failures below are negative.
constexpr int32_t kAlreadyInstalling = 1001;
constexpr int32_t kAlreadyInstalled = 1002;
constexpr int32_t kAuthenticationFailed = -1000;
constexpr int32_t kServiceNotReached = -1001;
constexpr int32_t kUnrecognizedContent = -1005;
constexpr int32_t kWrongState = -1006;
constexpr int32_t kTokenEmpty = -1007;

// The reply type cannot be deduced from the arguments, so each answer() names it along with the
// call type.
template <typename Call, typename Reply>
void finishWith(Call& call, const char* eventName, const ContentReply& result) {
    Reply reply;
    reply.mutable_status()->set_code(result.code);
    reply.mutable_status()->set_message(result.message);
    call.reply(reply);
    sendRequestTelemetryEnd(call, eventName, result.code, result.message);
}

// The common start: the start event, then the token check; false when already answered.
template <typename Request>
bool startAuthenticated(Request& request, const char* eventName, RequestAuthState& auth,
                        ContentReply& refusal) {
    // Comes before the token check, so a call refused for an empty token still has a start event
    // to match the end event sent by its answer.
    sendRequestTelemetryStart(request, eventName);
    if (!request.request.has_auth() || request.request.auth().token().empty()) {
        refusal = {kTokenEmpty, "token is empty"};
        return false;
    }
    auth.startTokenThenCode(request.request.auth().token(), false, false,
                            request.linesWritten() ? ReplyLines::Written : ReplyLines::Withheld);
    return true;
}

// One step of Install, Launch or OpenDesktop: authenticate, act once, then wait for the background
// service to take what was sent. `act` gets the send's completion and its immediate error. False
// when the authentication failed: the caller logs it under its own name and answers.
template <typename Request, typename Act>
[[nodiscard]] bool stepContentRequest(Request& request, RequestAuthState& auth, DeliveryWait& wait, Act act) {
    // Runs once per update. For example, two updates may only step the authentication, the third
    // sees it succeed and sends, and later ones just poll. A request must not be stepped again
    // after its answer: poll() has ended the wait by then, so another step could send a second
    // time.
    ContentReply outcome;
    if (!wait.waiting()) {
        auth.step();
        if (auth.failed()) {
            return false;
        }
        // Neither failed nor succeeded means still running: true tells the caller there is nothing
        // to answer yet.
        if (!auth.succeeded()) {
            return true;
        }
        int32_t sendError = 0;
        // The completion is handed out before begin(), and begin() does not reset the delivery
        // state, so a send that reports back at once is not lost.
        const ContentReply reply = act(wait.completion(), &sendError);
        wait.begin(reply, sendError);
    }
    // Polled in the same step as the action, so a refusal such as "Content already installed" goes
    // out without waiting for another update.
    if (wait.poll(outcome)) {
        request.answer(outcome);
    }
    return true;
}

} // namespace

// Captures the delivery state and not `this`, so a report that comes after the time-out does not
// touch the DeliveryWait itself.
std::function<void(bool)> DeliveryWait::completion() {
    return [delivery = mDelivery](bool delivered) {
        delivery->known = true;
        delivery->delivered = delivered;
    };
}

void DeliveryWait::begin(const ContentReply& reply, int32_t sendError) {
    mReply = reply;
    // An immediate send error is recorded as a failed delivery, so the next poll answers at once
    // instead of running to the deadline. For a reply that awaits nothing, the error is ignored.
    if (reply.awaitsDelivery && sendError != 0) {
        mDelivery->known = true;
        mDelivery->delivered = false;
    }
    mWaiting = true;
    // The steady clock keeps the time-out independent of changes to the system time.
    mDeadline = std::chrono::steady_clock::now() + kTimeout;
}

// Gives the outcome once, then ends the wait. A known delivery is looked at before the clock, so a
// report that arrived in time still counts when the poll itself comes after the deadline.
bool DeliveryWait::poll(ContentReply& out) {
    if (!mWaiting) {
        return false;
    }
    if (!mReply.awaitsDelivery) {
        out = mReply;
    } else if (mDelivery->known) {
        out = mDelivery->delivered
                  ? mReply
                  : ContentReply{kServiceNotReached, "error communicating with background service"};
    } else if (std::chrono::steady_clock::now() >= mDeadline) {
        out = {kServiceNotReached, "error communicating with background service"};
    } else {
        return false;
    }
    // What is handed out is final, even when it is a copy of a reply that had to wait.
    out.awaitsDelivery = false;
    mWaiting = false;
    return true;
}

// A content id without a slug, or with a slug the tracker does not hold, leaves `tracked` at its
// default, and the perform functions refuse it. contains() is asked before at() and offerIdOf()
// are used.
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

// Decides on the state alone and sends in one case only. In every refusal `done` is never called
// and *sendError keeps the caller's value, which is why the caller starts it at 0.
ContentReply performInstall(IBackgroundService& service, const GameView& game, const UserCredentials& user,
                            std::function<void(bool)> done, int32_t* sendError) {
    if (game.slug.empty() || !game.tracked) {
        return {kUnrecognizedContent, "Unrecognized Content ID"};
    }
    // Installable first: a pending patch (states 8 and 9) is installed, not "already installed".
    if (isInstallable(game.state)) {
        const services::ipc::SendResult sent =
            service.sendInstallGame(user.authCode, user.idToken, user.corvixId, game.slug, std::move(done));
        if (sendError != nullptr) {
            *sendError = sent.error;
        }
        // The final true is awaitsDelivery: this text reaches the partner only if the service
        // takes the message. The refusals leave it out and are answered directly.
        return {connect::OK, "Install request received", true};
    }
    if (isInstalling(game.state)) {
        return {kAlreadyInstalling, "Content already installing"};
    }
    if (isInstalled(game.state)) {
        return {kAlreadyInstalled, "Content already installed"};
    }
    return {kWrongState, "Content not in an installable state"};
}

// Needs a tracked game in a launchable state. The game is named to the service by its offer id
// here, whereas an install names it by slug.
ContentReply performLaunch(IBackgroundService& service, const GameView& game, const UserCredentials& user,
                           std::function<void(bool)> done, int32_t* sendError) {
    if (game.slug.empty() || !game.tracked) {
        return {kUnrecognizedContent, "content not found"};
    }
    if (!isLaunchable(game.state)) {
        return {kWrongState, "content not in a launchable state"};
    }
    const services::ipc::SendResult sent =
        service.sendLaunchGame(user.authCode, user.idToken, user.corvixId, game.offerId, std::move(done));
    if (sendError != nullptr) {
        *sendError = sent.error;
    }
    return {connect::OK, "launch requested", true};
}

// Concerns no particular game, so nothing is checked before sending; only the delivery can still
// fail.
ContentReply performOpenDesktop(IBackgroundService& service, const UserCredentials& user,
                                std::function<void(bool)> done, int32_t* sendError) {
    const services::ipc::SendResult sent =
        service.sendLaunchClient(user.authCode, user.idToken, user.corvixId, std::move(done));
    if (sendError != nullptr) {
        *sendError = sent.error;
    }
    return {connect::OK, "Open desktop client requested", true};
}

void InstallRequest::onStart() {
    ContentReply refusal;
    if (!startAuthenticated(*this, "connect.install", mAuth, refusal)) {
        answer(refusal);
    }
}

// The action runs only after authentication, so the auth code, the user and the game's state are
// read at that moment, not when the call arrived. A game that finished installing meanwhile is
// answered as already installed.
void InstallRequest::onUpdate() {
    const bool authenticated =
        stepContentRequest(*this, mAuth, mWait, [this](std::function<void(bool)> done, int32_t* sendError) {
            const IdentityAuthResponse code = mAuthenticator.lastAuthCode();
            return performInstall(mService, viewOfContent(mTracker, request.content_id()),
                                  credentialsOf(mAuthenticator.currentUser(), code), std::move(done),
                                  sendError);
        });
    // False means that nothing has been answered yet, so the reply has to be sent here.
    // linesWritten() governs the log line only; the partner gets the answer either way.
    if (!authenticated) {
        if (linesWritten()) {
            VYX_LOG_ERROR("authentication failed");
        }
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

// Follows the same steps as an install; whether the game is launchable is judged once, at the time
// of sending, and not again while delivery is awaited.
void LaunchRequest::onUpdate() {
    const bool authenticated =
        stepContentRequest(*this, mAuth, mWait, [this](std::function<void(bool)> done, int32_t* sendError) {
            const IdentityAuthResponse code = mAuthenticator.lastAuthCode();
            return performLaunch(mService, viewOfContent(mTracker, request.content_id()),
                                 credentialsOf(mAuthenticator.currentUser(), code), std::move(done),
                                 sendError);
        });
    if (!authenticated) {
        if (linesWritten()) {
            VYX_LOG_ERROR("authentication failed");
        }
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

// Needs no tracker lookup: once the user is authenticated, the request is sent whatever games are
// known.
void OpenDesktopRequest::onUpdate() {
    const bool authenticated =
        stepContentRequest(*this, mAuth, mWait, [this](std::function<void(bool)> done, int32_t* sendError) {
            const IdentityAuthResponse code = mAuthenticator.lastAuthCode();
            return performOpenDesktop(mService, credentialsOf(mAuthenticator.currentUser(), code),
                                      std::move(done), sendError);
        });
    if (!authenticated) {
        if (linesWritten()) {
            VYX_LOG_ERROR("authentication failed");
        }
        answer({kAuthenticationFailed, "authentication failed"});
    }
}

void OpenDesktopRequest::answer(const ContentReply& result) {
    finishWith<OpenDesktopRequest, connect::OpenDesktopReply>(*this, "connect.openDesktop", result);
}

} // namespace vyx::apps
