#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "elevation/platform/ISignatureVerifier.h"
#include "elevation/platform/IUserSession.h"
#include "foundation/core/ThreadChecker.h"
#include "foundation/util/ListenerList.h"

namespace vyx::apps {

// Starts one game at a time as the interactive user and watches it until it exits. Everything
// but the status listeners runs on the thread that ticks it.
class GameElevationProxyCoordinator {
public:
    enum LaunchStatus : int32_t { None = 0, NotRunning = 1, Created = 2, Running = 3 };

    struct LaunchRequest {
        std::string executable;
        std::string commandLine;
        std::string workingDirectory;
        std::string authToken;
        std::string authCode;
        std::string launchCode;
        std::string rtpLaunchCode;
        std::string contentId;
        std::string connectionId;
        std::string sessionKey;
        std::string gameLocale;
        std::string launchEnvironment;
        std::string launchUserId;
        bool offlineMode = false;
    };

    struct Services {
        std::unique_ptr<services::platform::ISessionSource> sessions;
        std::unique_ptr<services::platform::ISignatureVerifier> verifier;
    };

    GameElevationProxyCoordinator();
    explicit GameElevationProxyCoordinator(Services services);
    ~GameElevationProxyCoordinator();
    GameElevationProxyCoordinator(const GameElevationProxyCoordinator&) = delete;
    GameElevationProxyCoordinator& operator=(const GameElevationProxyCoordinator&) = delete;

    void tick();
    int32_t addStatusListener(std::function<void(LaunchStatus)> listener);
    void notifyStatus(LaunchStatus status);

    // On the ticking thread: stores the request and asks for a launch; false unless idle.
    bool requestLaunch(const LaunchRequest& request);
    // On the ticking thread: asks for the created game to be resumed; false unless in game.
    bool requestResume();

    std::string currentStateName() const;
    LaunchStatus status() const;

    class FsmHost;

private:
    foundation::core::ThreadChecker mTickingThread;
    foundation::ListenerList<void(LaunchStatus)> mStatusListeners;
    std::unique_ptr<FsmHost> mHost;
};

} // namespace vyx::apps
