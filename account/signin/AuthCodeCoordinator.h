#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "account/model/AuthModels.h"
#include "account/signin/SignInUrls.h"
#include "foundation/core/WorkQueue.h"
#include "foundation/util/ListenerList.h"

namespace vyx::foundation::messaging {
class Mailbox;
}
namespace vyx::components::auth {
class AuthViewController;
}

namespace vyx {

// Obtains an authorization code and id token: handed over ready-made (AccountAuthRequest, or the
// test settings), or from the identity service's sign-in page with PKCE in the embedded web view
// (plain sign-in, or device linking for the partner). The machine runs on the owner's kernel
// thread; the page lives on the UI thread and reports back through work items on workQueue().
// A page's result counts only when it goes to the redirect URI the page was opened with and the
// page is still the open one; requests that arrive while a page is open are dropped and never take
// over its result.
class AuthCodeCoordinator {
public:
    using AbortedListener = void();
    using CodeListener = void(const AuthData&);
    using LinkCodeListener = void(const AuthData&, AccountLinkingType);

    // What the coordinator reaches outside itself; tests may replace any of it.
    struct Services {
        std::function<std::string()> pcSign;   // the device signature
        std::function<std::string()> language; // the user-interface language code
    };

    explicit AuthCodeCoordinator(foundation::messaging::Mailbox& inbox);
    AuthCodeCoordinator(foundation::messaging::Mailbox& inbox, Services services);
    ~AuthCodeCoordinator();
    AuthCodeCoordinator(const AuthCodeCoordinator&) = delete;
    AuthCodeCoordinator& operator=(const AuthCodeCoordinator&) = delete;

    int32_t addAbortedListener(std::function<AbortedListener> listener);
    int32_t addCodeObtainedListener(std::function<CodeListener> listener);
    int32_t addLinkCodeObtainedListener(std::function<LinkCodeListener> listener);

    void requestAuthCode(const AuthCodeRequest& request);
    void update();

    // Kernel thread: the number its requester gave the sign-in request now served (0: none); read
    // by listeners while they are told of its result.
    uint64_t requestAttempt() const;
    // Told (kernel thread) when the requester of `attempt` gave it up, whether or not its page is
    // still open.
    foundation::ListenerList<void(uint64_t attempt)> cancelledListeners;

    void setWorkQueue(foundation::WorkQueueHandle queue) { mWorkQueue = queue; }
    foundation::WorkQueueHandle workQueue() const { return mWorkQueue; }

    // Diagnostics and tests. stateName and verifier: kernel thread; view: UI thread.
    std::string stateName() const;
    const std::string& codeVerifier() const;
    components::auth::AuthViewController* view() const;

    class FsmHost;

private:
    foundation::ListenerList<AbortedListener> mAbortedListeners;
    foundation::ListenerList<CodeListener> mCodeObtainedListeners;
    foundation::ListenerList<LinkCodeListener> mLinkCodeObtainedListeners;
    std::unique_ptr<FsmHost> mHost;
    foundation::messaging::Mailbox* mInbox;
    foundation::WorkQueueHandle mWorkQueue;
};

// The identity service's locale for the user-interface language; an unknown language falls back
// to "location.defaultLanguage" (after a warning), and an unknown default to "en_US".
std::string getAuthLocale(const std::string& language);

} // namespace vyx
