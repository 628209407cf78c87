#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "account/model/AuthModels.h"
#include "foundation/core/WorkQueue.h"
#include "foundation/util/ListenerList.h"
#include "online/http/HttpTypes.h"

namespace vyx {

// Exchanges the code of a sign-in page for a token set at "/connect/token", then keeps the
// session alive by refreshing it before it expires, backing off on failures. Driven from one
// thread: the owner calls update() once per tick, and HTTP completions run on workQueue().
class AccessTokenCoordinator {
public:
    using SessionListener = void(const domain::model::session::LoginSession&);
    using ErrorListener = void(AccessTokenError);

    // What the coordinator reaches outside itself; tests replace the clock.
    struct Services {
        std::function<int64_t()> steadyNowNs;
        std::function<int32_t(services::HttpRequest, foundation::WorkQueueHandle, services::ResponseCallback)>
            send;
        // Ends a request of `send` by its id; empty: HttpClient::cancel with the default `send`,
        // nothing with another.
        std::function<void(int32_t)> cancel;
    };

    AccessTokenCoordinator();
    explicit AccessTokenCoordinator(Services services);
    ~AccessTokenCoordinator();
    AccessTokenCoordinator(const AccessTokenCoordinator&) = delete;
    AccessTokenCoordinator& operator=(const AccessTokenCoordinator&) = delete;

    int32_t addLoginCompleteListener(std::function<SessionListener> listener);
    int32_t addSessionRefreshedListener(std::function<SessionListener> listener);
    int32_t addErrorListener(std::function<ErrorListener> listener);

    // Starts exchanging `data`'s code; an exchange still under way is given up for it.
    void requestAccessToken(const AuthData& data);
    // Gives up the exchange under way, if any, without telling anyone: its request ends, its late
    // answer is dropped, and the coordinator goes back to idle.
    void cancelAccessTokenRequest();
    void stopTokenRefresh();
    void retrieveRefreshToken();
    void update();

    void setWorkQueue(foundation::WorkQueueHandle queue) { mWorkQueue = queue; }
    foundation::WorkQueueHandle workQueue() const { return mWorkQueue; }

    // Read-only views for the owner's diagnostics and the tests.
    std::string stateName() const;
    const domain::model::session::LoginSession& session() const;
    int32_t retryCount() const;
    int64_t refreshPeriodMs() const;
    bool refreshOutstanding() const;
    // A code exchange was asked for and has not ended yet.
    bool exchanging() const;

    class FsmHost;

private:
    foundation::ListenerList<SessionListener> mLoginCompleteListeners;
    foundation::ListenerList<SessionListener> mSessionRefreshedListeners;
    foundation::ListenerList<ErrorListener> mErrorListeners;
    std::unique_ptr<FsmHost> mHost;
    foundation::WorkQueueHandle mWorkQueue;
};

} // namespace vyx
