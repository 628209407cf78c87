#pragma once

#include <cstdint>
#include <string>

#include "connect/auth/RequestAuthenticator.h"
#include "connect/server/PortavoCallData.h"

namespace vyx::apps {

class IBackgroundService;
class ContentStatusTracker;

struct ContentReply {
    int32_t code = 0;
    std::string message;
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
ContentReply performInstall(IBackgroundService& service, const GameView& game, const UserCredentials& user);
ContentReply performLaunch(IBackgroundService& service, const GameView& game, const UserCredentials& user);
ContentReply performOpenDesktop(IBackgroundService& service, const UserCredentials& user);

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

private:
    void answer(const ContentReply& result);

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

private:
    void answer(const ContentReply& result);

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

private:
    void answer(const ContentReply& result);

    IBackgroundService& mService;
    RequestAuthenticator& mAuthenticator;
    RequestAuthState mAuth;
};

} // namespace vyx::apps
