/*
 * Obtains an authorization code for a sign-in or account link and passes it to registered
 * listeners. A two-state machine drives it: a request moves it from idle to awaiting and opens a
 * web page, and a result, abort or cancel returns it to idle, whose entry action clears the
 * attempt. Page signals arrive on the UI thread and are posted to the coordinator's work queue,
 * where the page attempt number is checked so that late results are dropped. Events queued that
 * way are handled when update() runs. Codes supplied by the request or configuration skip the
 * page.
 */
#include "account/signin/AuthCodeCoordinator.h"

#include <new>
#include <utility>

#include <QRandomGenerator>
#include <QString>

#include "account/auth/SecureRandom.h"
#include "account/model/AuthMessages.h"
#include "account/pcsign/PcSign.h"
#include "account/signin/AuthViewController.h"
#include "account/signin/PageHost.h"
#include "foundation/fsm/Fsm.h"
#include "foundation/logging/Log.h"
#include "foundation/messaging/Mailbox.h"
#include "shell/config/ConfigSystem.h"
#include "shell/l10n/Language.h"
#include "ui/windowing/WindowMessages.h"

namespace vyx {

using components::auth::AuthViewController;
using domain::messages::auth::AccountAuthRequest;
using domain::messages::auth::AccountLinkRequest;
using domain::messages::auth::AccountSignInCancel;

namespace {

// The ids must differ from each other, and each is registered in build() with its payload size.
// Requested carries an AuthCodeRequest and Obtained an ObtainedCode; the other two carry one byte
// that no action reads.
enum EventId : uint32_t {
    EventAuthCodeRequested = 0x8645E3E7,
    EventAuthCodeObtained = 0xA3241DBB,
    EventAuthCodeAborted = 0xD29BCCA0,
    EventAuthCodeCancelled = 0x5E1A7C3B,
};

// The payload of EventAuthCodeObtained: the values and the page attempt they came from (0: handed
// over directly, without a page).
struct ObtainedCode {
    std::string code;
    std::string idToken;
    uint64_t attempt = 0;
};

// Page texts are the page's own: bounded before they reach the log.
constexpr size_t kMaxLoggedPageText = 512;

// The fallback also applies when no configuration system exists, so callers need no null check.
std::string config(const char* key, const char* fallback = "") {
    const auto* store = services::settings::gConfigSystem;
    return store != nullptr ? store->get(key, fallback) : std::string(fallback);
}

std::string defaultLanguage() {
    if (apps::gLanguage) {
        return apps::gLanguage->code();
    }
    return config("location.defaultLanguage", "en");
}

// Uses Qt's global generator when makeNonce fails. The mask clears the sign bit so that the text
// never starts with a minus: -5 becomes 2147483643, while 7 stays 7.
std::string nonceText() {
    int32_t nonce = 0;
    if (!auth::makeNonce(nonce)) {
        nonce = static_cast<int32_t>(QRandomGenerator::global()->generate());
    }
    return std::to_string(nonce & 0x7fffffff);
}

// The machine stores payloads as raw memory, so it needs a destructor call for the concrete type.
// T must be the type that was constructed under the same event id.
template <typename T>
void destroyPayload(void* payload) {
    static_cast<T*>(payload)->~T();
}

} // namespace

// Tries the given language, then the configured default, then "en_US", so the result is never
// empty. The unknown code is cut to 32 characters before it is logged.
std::string getAuthLocale(const std::string& language) {
    std::string locale = auth::authLocaleFor(language);
    if (!locale.empty()) {
        return locale;
    }
    VYX_LOG_WARN("Cannot find language with code [{}]", language.substr(0, 32));
    locale = auth::authLocaleFor(config("location.defaultLanguage", "en"));
    return locale.empty() ? std::string("en_US") : locale;
}

// Holds the state machine, the page and the data of the open attempt. Actions registered in
// build() reach it through the host pointer, so it must not move or be copied while the machine
// exists.
class AuthCodeCoordinator::FsmHost {
public:
    FsmHost(AuthCodeCoordinator& owner, Services services)
        : coordinator(owner), mServices(std::move(services)) {
        if (!mServices.pcSign) {
            mServices.pcSign = [] { return pcsign::computePcSign(); };
        }
        if (!mServices.language) {
            mServices.language = &defaultLanguage;
        }
        // Comes last because build() starts the machine, and the actions rely on the services
        // being filled in.
        build();
    }
    ~FsmHost() { *mAlive = false; }

    AuthCodeCoordinator& coordinator;
    components::auth::PageHost page;
    // A value of 1 sends the result to the link listeners with linkingType; other values mean a
    // plain sign-in.
    int32_t flow = 0;
    int32_t linkingType = 0;
    // The sign-in request the open attempt answers (0: none), as its requester numbered it.
    uint64_t requestAttempt = 0;
    // Belongs to the open page: its challenge goes into the page address, and the verifier itself
    // goes to the listeners with the code.
    std::string codeVerifier;
    std::string codeChallenge;
    foundation::Fsm fsm;

    // The delivery rule: at once when nothing waits, else behind what waits.
    template <typename T>
    void deliver(uint32_t id, T payload) {
        // With an empty queue the event is handled inside this call, and payload remains a local
        // object owned here. Otherwise dispatching directly would overtake events that were posted
        // earlier.
        if (fsm.pendingEvents() == 0) {
            fsm.dispatchEvent(id, &payload);
            return;
        }
        // postEvent returns raw memory, so the payload is built in place and later destroyed
        // through the registered destroyPayload. A null result means there is nowhere to build it.
        if (void* memory = fsm.postEvent(id)) {
            new (memory) T(std::move(payload));
        }
        // The count is taken after posting, so it covers the earlier events and the new one.
        fsm.processEvents(fsm.pendingEvents());
    }
    // Only queues the event; it is handled when the queue is next processed, for instance by
    // update().
    void postObtained(ObtainedCode code) {
        if (void* memory = fsm.postEvent(EventAuthCodeObtained)) {
            new (memory) ObtainedCode(std::move(code));
        }
    }

    // Entry action of idle, so it follows every way an attempt can end. Resetting requestAttempt
    // to 0 also keeps a late cancel from matching a finished attempt.
    void doCleanUp() {
        page.release();
        flow = 0;
        linkingType = 0;
        requestAttempt = 0;
        codeVerifier.clear();
        codeChallenge.clear();
    }

    // Must run before doInitAuthViewController, which puts codeChallenge into the page address.
    // Without a random source both values end up empty, so no challenge is left over that lacks
    // its verifier.
    void doGeneratePkceProofKeys() {
        if (!auth::makePkceVerifier(codeVerifier)) {
            VYX_LOG_ERROR("No random source for the sign-in proof key; the page opens without one");
            codeVerifier.clear();
        }
        codeChallenge = codeVerifier.empty() ? std::string() : auth::pkceChallengeS256(codeVerifier);
    }

    // Collects the address inputs on the coordinator's side and leaves the window work to the
    // callback given to page.open. The callback works with copies of the address and queue, and
    // uses self only inside jobs posted back to that queue.
    void doInitAuthViewController(const AuthCodeRequest& request) {
        flow = request.flow;
        linkingType = request.linkingType;
        auth::AuthUrlInputs inputs;
        inputs.loginUrl = config("app.login.url");
        if (inputs.loginUrl.empty()) {
            VYX_LOG_WARN("Sign-in cannot start: no identity service address is configured (app.login.url)");
            // Posted and not dispatched, because this action runs in the middle of the transition
            // out of idle. Once the machine is in awaitingAuthCode the event has a transition and
            // informs the abort listeners.
            fsm.postEvent(EventAuthCodeAborted);
            return;
        }
        inputs.clientId = config("app.clientId");
        inputs.codeChallenge = codeChallenge;
        inputs.locale = getAuthLocale(mServices.language());
        inputs.nonce = nonceText();
        inputs.pcSign = mServices.pcSign();
        // Carries the partner's token when linking: handed to the page, never logged.
        const std::string url = auth::buildAuthUrl(request, inputs);
        const foundation::WorkQueueHandle queue = coordinator.mWorkQueue;
        std::weak_ptr<bool> alive = mAlive;
        FsmHost* self = this;
        page.open([url, queue, alive, self](AuthViewController& view, uint64_t attempt) {
            // Ends the attempt from the UI thread, if it is still the open one.
            auto abort = [queue, alive, self, attempt]() {
                (void)queue.post([alive, self, attempt]() {
                    // Both tests happen on the coordinator's queue when the job runs, not when the
                    // signal fired. An attempt that was finished or replaced in between is thus
                    // left untouched.
                    if (!alive.expired() && self->page.isCurrent(attempt)) {
                        self->fsm.postEvent(EventAuthCodeAborted);
                    }
                });
            };
            if (!view.canShowPage()) {
                VYX_LOG_WARN("Sign-in window cannot be shown: no window with a web page");
                abort();
                return;
            }
            // Passing the view as context object ties each connection to its life: Qt drops them
            // when the view is destroyed.
            QObject::connect(&view, &AuthViewController::pageFailed, &view, [abort](const QString& reason) {
                VYX_LOG_WARN("Sign-in page could not be loaded: {}",
                             reason.left(kMaxLoggedPageText).toStdString());
                abort();
            });
            QObject::connect(&view, &AuthViewController::loginSuccess, &view,
                             [&view, queue, alive, self, attempt](const QString& loginResponse) {
                                 // Hides the window at once, without waiting for the coordinator.
                                 // The text is converted to a std::string before it crosses to the
                                 // other thread.
                                 view.hide();
                                 (void)queue.post(
                                     [alive, self, attempt, text = loginResponse.toStdString()]() {
                                         if (!alive.expired()) {
                                             self->parseRedirect(attempt, text);
                                         }
                                     });
                             });
            QObject::connect(&view, &AuthViewController::authClosed, &view, abort);
            // Only logs. The attempt goes on until the page succeeds, fails to load or is closed.
            QObject::connect(&view, &AuthViewController::authError, &view,
                             [](const QString& error, const QString&) {
                                 VYX_LOG_ERROR("Auth code retrieval error [{}]",
                                               error.left(kMaxLoggedPageText).toStdString());
                             });
            // Loading starts after the signals are connected, so that an early failure is not
            // missed.
            view.setUrl(url);
            view.show();
            view.bringToFront();
        });
    }

    // Kernel thread: the open page's result.
    void parseRedirect(uint64_t attempt, const std::string& url) {
        // A result may still be queued when its page was closed or replaced; the attempt number
        // tells the two apart.
        if (!page.isCurrent(attempt)) {
            VYX_LOG_WARN("Sign-in result of a page that is no longer open ignored");
            return;
        }
        ObtainedCode obtained;
        obtained.attempt = attempt;
        switch (auth::parseSignInRedirect(url, obtained.code, obtained.idToken)) {
        case auth::RedirectStatus::Accepted:
            postObtained(std::move(obtained));
            return;
        case auth::RedirectStatus::WrongAddress:
        case auth::RedirectStatus::TooLong:
            // The page stays open: the user may still finish or close it.
            VYX_LOG_ERROR("Sign-in result for an address other than the redirect URI ignored");
            return;
        }
    }

    // Reads flow, linkingType and codeVerifier of the open attempt, so it has to run before
    // doCleanUp clears them.
    void doNotifyAuthCodeObtained(const ObtainedCode& obtained) {
        if (obtained.attempt == 0) {
            // Handed over without a page: a plain sign-in with no proof key of its own.
            coordinator.mCodeObtainedListeners.notifyListeners(AuthData{obtained.code, obtained.idToken, ""});
            return;
        }
        // Checked again although parseRedirect did so already, because the event may have waited
        // in the queue while the page changed.
        if (!page.isCurrent(obtained.attempt)) {
            VYX_LOG_WARN("Sign-in result of a page that is no longer open ignored");
            return;
        }
        // Carries the verifier that matches the challenge in the page's address; another verifier
        // would not fit the code under PKCE.
        const AuthData data{obtained.code, obtained.idToken, codeVerifier};
        if (flow == 1) {
            coordinator.mLinkCodeObtainedListeners.notifyListeners(
                data, static_cast<AccountLinkingType>(linkingType));
        } else {
            coordinator.mCodeObtainedListeners.notifyListeners(data);
        }
    }

    void doNotifyAuthCodeAborted() { coordinator.mAbortedListeners.notifyListeners(); }

    void build();

private:
    Services mServices;
    // Posted jobs hold weak pointers to it and test whether they have expired. It has no other
    // owner, and as the last member it is destroyed first, before the machine and the page.
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
};

namespace {

using Host = AuthCodeCoordinator::FsmHost;

Host& host(void* h) {
    return *static_cast<Host*>(h);
}

} // namespace

// Registers events, actions, states and transitions in that order, since each later step uses ids
// or handles from earlier ones, and then starts the machine.
void AuthCodeCoordinator::FsmHost::build() {
    fsm.setHost(this);
    fsm.setName("AuthCodeCoordinatorFSM");
    fsm.registerEvent(EventAuthCodeRequested, sizeof(AuthCodeRequest), alignof(AuthCodeRequest),
                      &destroyPayload<AuthCodeRequest>, "vyx::EventAuthCodeRequested",
                      "EventAuthCodeRequested");
    fsm.registerEvent(EventAuthCodeObtained, sizeof(ObtainedCode), alignof(ObtainedCode),
                      &destroyPayload<ObtainedCode>, "vyx::EventAuthCodeObtained", "EventAuthCodeObtained");
    fsm.registerEvent(EventAuthCodeAborted, 1, 1, nullptr, "vyx::EventAuthCodeAborted",
                      "EventAuthCodeAborted");
    fsm.registerEvent(EventAuthCodeCancelled, 1, 1, nullptr, "vyx::EventAuthCodeCancelled",
                      "EventAuthCodeCancelled");

    auto cleanUp = fsm.addAction("doCleanUp", 0, [](void* h, void*) { host(h).doCleanUp(); });
    auto generate = fsm.addAction("doGeneratePkceProofKeys", 0,
                                  [](void* h, void*) { host(h).doGeneratePkceProofKeys(); });
    // The event id given here matches the cast: this action is used only on a transition for that
    // event, so p points to an AuthCodeRequest. Actions registered with 0 ignore their payload.
    auto initView = fsm.addAction("doInitAuthViewController", EventAuthCodeRequested, [](void* h, void* p) {
        host(h).doInitAuthViewController(*static_cast<AuthCodeRequest*>(p));
    });
    auto notifyObtained =
        fsm.addAction("doNotifyAuthCodeObtained", EventAuthCodeObtained, [](void* h, void* p) {
            host(h).doNotifyAuthCodeObtained(*static_cast<ObtainedCode*>(p));
        });
    auto notifyAborted = fsm.addAction("doNotifyAuthCodeAborted", 0,
                                       [](void* h, void*) { host(h).doNotifyAuthCodeAborted(); });

    auto idle = fsm.addState("idle");
    auto awaiting = fsm.addState("awaitingAuthCode");
    fsm.setEntryActions(idle, {cleanUp});

    const foundation::Fsm::Handle none;
    // The order of the actions matters: the proof keys must exist before the page address is
    // built.
    fsm.addTransition(idle, EventAuthCodeRequested, none, {generate, initView}, awaiting);
    // Serves codes handed over without a page, which arrive while nothing is open.
    fsm.addTransition(idle, EventAuthCodeObtained, none, {notifyObtained}, idle);
    // While awaiting, there is no transition for another EventAuthCodeRequested, so the open page
    // keeps its flow and proof key.
    fsm.addTransition(awaiting, EventAuthCodeObtained, none, {notifyObtained}, idle);
    fsm.addTransition(awaiting, EventAuthCodeAborted, none, {notifyAborted}, idle);
    // Its requester gave up: the page closes and nobody is told.
    fsm.addTransition(awaiting, EventAuthCodeCancelled, none, {}, idle);
    fsm.setInitialState(idle);
    fsm.start();
}

AuthCodeCoordinator::AuthCodeCoordinator(foundation::messaging::Mailbox& inbox)
    : AuthCodeCoordinator(inbox, Services{}) {}

AuthCodeCoordinator::AuthCodeCoordinator(foundation::messaging::Mailbox& inbox, Services services)
    : mHost(std::make_unique<FsmHost>(*this, std::move(services))), mInbox(&inbox) {
    FsmHost* h = mHost.get();
    inbox.subscribeTo<domain::messages::ui::MainWindowReady>(
        [h](const domain::messages::ui::MainWindowReady& message) { h->page.setMainWindow(message.window); });
    inbox.subscribeTo<AccountAuthRequest>([this](const AccountAuthRequest& message) {
        components::auth::sendAuthCheckpoint("login_start");
        // Set before anything is delivered, because listeners may be notified inside deliver() and
        // can ask for requestAttempt().
        mHost->requestAttempt = message.attempt;
        const std::string testCode = config("qa.authCode");
        const std::string testIdToken = config("qa.idToken");
        // One non-empty value from either source is enough to skip the page, and each field
        // prefers the message. With code "A" in the message and only an id token "T" configured,
        // the listeners get "A" and "T".
        if (!message.authCode.empty() || !message.idToken.empty() || !testCode.empty() ||
            !testIdToken.empty()) {
            ObtainedCode obtained;
            obtained.code = !message.authCode.empty() ? message.authCode : testCode;
            obtained.idToken = !message.idToken.empty() ? message.idToken : testIdToken;
            // The attempt field of obtained is still 0, which makes doNotifyAuthCodeObtained take
            // the branch without a page and pass an empty verifier.
            mHost->deliver(EventAuthCodeObtained, std::move(obtained));
            return;
        }
        requestAuthCode(AuthCodeRequest{0, 0, std::string()});
    });
    inbox.subscribeTo<AccountLinkRequest>([this](const AccountLinkRequest& message) {
        // Like the flow, a request that finds a page open takes over that page's result.
        mHost->requestAttempt = message.attempt;
        // Flow 1 routes the result to the link listeners, and the token travels in the request
        // into buildAuthUrl.
        requestAuthCode(AuthCodeRequest{1, 1, message.token});
    });
    inbox.subscribeTo<AccountSignInCancel>([this](const AccountSignInCancel& message) {
        // 0 means no attempt, and requestAttempt is also 0 when idle, so it must not be compared
        // below.
        if (message.attempt == 0) {
            return;
        }
        // Also once its page has answered: what followed it (the code exchange) is given up.
        cancelledListeners.notifyListeners(message.attempt);
        if (message.attempt != mHost->requestAttempt) {
            return;
        }
        // Only this state has a transition for the cancel event. The event registers a one-byte
        // payload, hence the char.
        if (mHost->fsm.currentStateName() == "awaitingAuthCode") {
            VYX_LOG_INFO("Sign-in page closed: nobody waits for it any more");
            mHost->deliver(EventAuthCodeCancelled, char{0});
        }
    });
    inbox.subscribe(domain::messages::qt::kQtApplicationReadyTypeId,
                    [h](const foundation::messaging::MessagePtr&) { h->page.moveToApplicationThread(); });
}

AuthCodeCoordinator::~AuthCodeCoordinator() = default;

int32_t AuthCodeCoordinator::addAbortedListener(std::function<AbortedListener> listener) {
    return mAbortedListeners.addListener(std::move(listener));
}
int32_t AuthCodeCoordinator::addCodeObtainedListener(std::function<CodeListener> listener) {
    return mCodeObtainedListeners.addListener(std::move(listener));
}
int32_t AuthCodeCoordinator::addLinkCodeObtainedListener(std::function<LinkCodeListener> listener) {
    return mLinkCodeObtainedListeners.addListener(std::move(listener));
}

// Does not set requestAttempt; the message handlers do that before calling. The page may already
// have been requested when this returns, since deliver() can handle the event at once.
void AuthCodeCoordinator::requestAuthCode(const AuthCodeRequest& request) {
    mHost->deliver(EventAuthCodeRequested, request);
}

// Needs to be called repeatedly: results and aborts coming from the page are only queued by their
// jobs and get handled here.
void AuthCodeCoordinator::update() {
    mHost->fsm.update();
    mHost->fsm.processEvents(mHost->fsm.pendingEvents());
}

// Meaningful while an attempt is open and during its notifications; doCleanUp sets it back to 0.
uint64_t AuthCodeCoordinator::requestAttempt() const {
    return mHost->requestAttempt;
}

std::string AuthCodeCoordinator::stateName() const {
    return mHost->fsm.currentStateName();
}
// Refers to the live member, which is cleared on return to idle. Copy it if it is needed for
// longer.
const std::string& AuthCodeCoordinator::codeVerifier() const {
    return mHost->codeVerifier;
}
components::auth::AuthViewController* AuthCodeCoordinator::view() const {
    return mHost->page.view();
}

} // namespace vyx
