#pragma once

#include <memory>

#include "account/auth/AccessTokenCoordinator.h"
#include "account/signin/AuthCodeCoordinator.h"
#include "foundation/core/AppComponentBase.h"

namespace vyx {
class LogoutCoordinator;
}

namespace vyx::components::auth {

// The kernel component "Auth": signs the user in (sign-in page or a code handed over by the
// bridge), keeps the session alive and signs out. It owns the three coordinators, links their
// outcomes and turns each into the one AuthInfo of the data store and the bus messages
// AccountAuthUpdate, AccountSignOutCompleted and ShowErrorDialog. Everything runs on the kernel
// thread of the kernel it is attached to; the pages on the UI thread.
class AuthComponent : public foundation::core::AppComponentBase {
public:
    // What the coordinators reach outside; tests may replace it.
    struct Services {
        AccessTokenCoordinator::Services accessToken;
        AuthCodeCoordinator::Services authCode;
    };

    AuthComponent();
    explicit AuthComponent(Services services);
    ~AuthComponent() override;

    void onAttach(foundation::WorkQueueHandle handle) override;
    void onTick() override;

    // Diagnostics and tests, kernel thread.
    AuthCodeCoordinator& authCodeCoordinator();
    AccessTokenCoordinator& accessTokenCoordinator();
    LogoutCoordinator& logoutCoordinator();

    class Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

} // namespace vyx::components::auth
