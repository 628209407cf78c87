#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "connect/auth/RequestAuthenticator.h"
#include "connect/server/PortavoCallData.h"

namespace vyx::apps {

class IBackgroundService;
class ContentStatusTracker;

struct ContentReply {
    int32_t code = 0;
    std::string message;
    // Set when a request went to the background service: the answer holds only once the service
    // took it; until then the partner waits.
    bool awaitsDelivery = false;
};

// The outcome of one request to the background service, filled in on "kernel0" when the IPC call
// ends. Shared with the send's completion, which may outlive the partner's call.
struct Delivery {
    bool known = false;
    bool delivered = false;
};

// Waits for the background service to take a request before the partner is told it was sent: a
// failed or unanswered IPC call is reported as -1001, never as success.
class DeliveryWait {
public:
    static constexpr std::chrono::seconds kTimeout{10};

    // The completion to give the send.
    std::function<void(bool)> completion();
    // Starts waiting for `reply` (a reply that awaits delivery) or hands it through at once.
    void begin(const ContentReply& reply, int32_t sendError);
    bool waiting() const { return mWaiting; }
    // The reply once the outcome is known or the wait timed out; false while still waiting.
    bool poll(ContentReply& out);

private:
    std::shared_ptr<Delivery> mDelivery = std::make_shared<Delivery>();
    ContentReply mReply;
    bool mWaiting = false;
    std::chrono::steady_clock::time_point mDeadline;
};

// What the bridge knows of the game behind a partner product id when it acts.
struct GameView {
    std::string slug; // empty: the offer map does not know the product id
    bool tracked = false;
    int32_t state = 0; // connect::ContentState
    std::string offerId;
};

// What the background service is told about the user.
struct UserCredentials {
    std::string authCode;
    std::string idToken;
    std::string corvixId;
};

GameView viewOfContent(const ContentStatusTracker& tracker, const std::string& contentId);
UserCredentials credentialsOf(const AuthenticatedUser& user, const IdentityAuthResponse& code);

// The actions, once the user is authenticated: each sends at most one request to the background
// service and says what to answer.
// `done` goes with the send; `sendError` receives the send's immediate error (0 when queued).
ContentReply performInstall(IBackgroundService& service, const GameView& game, const UserCredentials& user,
                            std::function<void(bool)> done = {}, int32_t* sendError = nullptr);
ContentReply performLaunch(IBackgroundService& service, const GameView& game, const UserCredentials& user,
                           std::function<void(bool)> done = {}, int32_t* sendError = nullptr);
ContentReply performOpenDesktop(IBackgroundService& service, const UserCredentials& user,
                                std::function<void(bool)> done = {}, int32_t* sendError = nullptr);

// Install, Launch and OpenDesktop: authenticate the partner token (a fresh authorization code
// every time), then act when the game's state allows it.
class InstallRequest : public InstallCall {
public:
    InstallRequest(IBackgroundService& service, ContentStatusTracker& tracker, RequestAuthenticator& auth)
        : InstallCall(DispatchId::Install), mService(service), mTracker(tracker), mAuthenticator(auth),
          mAuth(auth) {}

protected:
    void onStart() override;
    void onUpdate() override;

public:
    // Ends the call with `result`.
    void answer(const ContentReply& result);

private:
    DeliveryWait mWait;
    IBackgroundService& mService;
    ContentStatusTracker& mTracker;
    RequestAuthenticator& mAuthenticator;
    RequestAuthState mAuth;
};

class LaunchRequest : public LaunchCall {
public:
    LaunchRequest(ContentStatusTracker& tracker, IBackgroundService& service, RequestAuthenticator& auth)
        : LaunchCall(DispatchId::Launch), mService(service), mTracker(tracker), mAuthenticator(auth),
          mAuth(auth) {}

protected:
    void onStart() override;
    void onUpdate() override;

public:
    // Ends the call with `result`.
    void answer(const ContentReply& result);

private:
    DeliveryWait mWait;
    IBackgroundService& mService;
    ContentStatusTracker& mTracker;
    RequestAuthenticator& mAuthenticator;
    RequestAuthState mAuth;
};

class OpenDesktopRequest : public OpenDesktopCall {
public:
    OpenDesktopRequest(IBackgroundService& service, RequestAuthenticator& auth)
        : OpenDesktopCall(DispatchId::OpenDesktop), mService(service), mAuthenticator(auth), mAuth(auth) {}

protected:
    void onStart() override;
    void onUpdate() override;

public:
    // Ends the call with `result`.
    void answer(const ContentReply& result);

private:
    DeliveryWait mWait;
    IBackgroundService& mService;
    RequestAuthenticator& mAuthenticator;
    RequestAuthState mAuth;
};

} // namespace vyx::apps
