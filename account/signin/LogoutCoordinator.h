#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "account/model/AuthModels.h"
#include "foundation/core/WorkQueue.h"
#include "foundation/util/ListenerList.h"

namespace vyx::foundation::messaging {
class Mailbox;
}
namespace vyx::components::auth {
class AuthViewController;
}

namespace vyx {

// Signs the user out at the identity service: on AccountLogoutRequest it loads the service's
// logout page in a page that is not shown and reports how the page ended. The machine runs on the
// owner's kernel thread; the page lives on the UI thread.
class LogoutCoordinator {
public:
    using LogoutFinishedListener = void(LogoutResult);

    explicit LogoutCoordinator(foundation::messaging::Mailbox& inbox);
    ~LogoutCoordinator();
    LogoutCoordinator(const LogoutCoordinator&) = delete;
    LogoutCoordinator& operator=(const LogoutCoordinator&) = delete;

    int32_t addLogoutFinishedListener(std::function<LogoutFinishedListener> listener);
    void update();

    void setWorkQueue(foundation::WorkQueueHandle queue) { mWorkQueue = queue; }
    foundation::WorkQueueHandle workQueue() const { return mWorkQueue; }

    // Diagnostics and tests. stateName: kernel thread; view: UI thread.
    std::string stateName() const;
    components::auth::AuthViewController* view() const;

    class FsmHost;

private:
    foundation::ListenerList<LogoutFinishedListener> mLogoutFinishedListeners;
    std::unique_ptr<FsmHost> mHost;
    foundation::messaging::Mailbox* mInbox;
    foundation::WorkQueueHandle mWorkQueue;
};

} // namespace vyx
