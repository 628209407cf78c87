/*
 * Runs a sign-out as a machine of two states: a request in idle opens the logout page and moves to
 * awaitingLogout, and the page's result notifies the listeners and leads back to idle, where the
 * page is released. Requests and window messages come in through the inbox. The page's signals are
 * turned into work items on the queue, which post the result as an event, and update() then
 * processes it. The queue must therefore be set before a request arrives, and update() must be
 * called regularly.
 */
#include "account/signin/LogoutCoordinator.h"

#include <new>
#include <utility>

#include <QString>

#include "account/model/AuthMessages.h"
#include "account/signin/AuthViewController.h"
#include "account/signin/PageHost.h"
#include "account/signin/SignInUrls.h"
#include "foundation/fsm/Fsm.h"
#include "foundation/logging/Log.h"
#include "foundation/messaging/Mailbox.h"
#include "shell/config/ConfigSystem.h"
#include "ui/windowing/WindowMessages.h"

namespace vyx {

using components::auth::AuthViewController;

namespace {

enum EventId : uint32_t {
    EventLogoutRequested = 0x39EF5BF7,
    EventLogoutFinished = 0xFBC70975,
};

// The error text comes from the page, so its share of a log line is limited to this many QString
// characters.
constexpr size_t kMaxLoggedPageText = 512;

// Without a configuration store the result is an empty string, the same as for a key that has no
// value.
std::string config(const char* key) {
    const auto* store = services::settings::gConfigSystem;
    return store != nullptr ? store->get(key, "") : std::string();
}

} // namespace

class LogoutCoordinator::FsmHost {
public:
    explicit FsmHost(LogoutCoordinator& owner) : coordinator(owner) { build(); }
    ~FsmHost() { *mAlive = false; }

    LogoutCoordinator& coordinator;
    components::auth::PageHost page;
    foundation::Fsm fsm;

    void deliverRequested() {
        // With nothing queued the request is handled at once. Otherwise it joins the end of the
        // queue and the whole queue is processed, so a result posted earlier is handled first and
        // the request then meets the state that follows from it.
        if (fsm.pendingEvents() == 0) {
            fsm.dispatchEvent(EventLogoutRequested, nullptr);
            return;
        }
        (void)fsm.postEvent(EventLogoutRequested);
        fsm.processEvents(fsm.pendingEvents());
    }

    // Kernel thread: how the open page ended.
    void finish(uint64_t attempt, LogoutResult result) {
        // A report can wait in the work queue while its page is released or replaced; its number
        // then no longer matches and it is dropped.
        if (!page.isCurrent(attempt)) {
            return;
        }
        // The result is constructed in the memory the machine hands out for the event, so its type
        // must match the size and alignment registered in build().
        if (void* memory = fsm.postEvent(EventLogoutFinished)) {
            new (memory) int32_t(static_cast<int32_t>(result));
        }
    }

    void doCleanUp() { page.release(); }

    void doInitAuthViewController() {
        // The address and the queue are read here and captured by value, because the page's
        // signals arrive on the UI thread while the coordinator's fields belong to the kernel
        // thread.
        const std::string url = auth::buildLogoutUrl(config("app.login.url"), config("app.clientId"));
        const foundation::WorkQueueHandle queue = coordinator.mWorkQueue;
        std::weak_ptr<bool> alive = mAlive;
        FsmHost* self = this;
        page.open([url, queue, alive, self](AuthViewController& view, uint64_t attempt) {
            auto report = [queue, alive, self, attempt](LogoutResult result) {
                (void)queue.post([alive, self, attempt, result]() {
                    if (!alive.expired()) {
                        self->finish(attempt, result);
                    }
                });
            };
            // The view is also the context object, so these connections end with it. They are made
            // before setUrl(), so that a quick answer from the page is not missed.
            QObject::connect(&view, &AuthViewController::logoutSuccess, &view,
                             [report]() { report(LogoutResult::Success); });
            QObject::connect(
                &view, &AuthViewController::authError, &view, [report](const QString& error, const QString&) {
                    VYX_LOG_ERROR("Logout error [{}]", error.left(kMaxLoggedPageText).toStdString());
                    report(LogoutResult::Error);
                });
            view.setUrl(url);
        });
    }

    void doNotifyLogoutFinished(int32_t result) {
        coordinator.mLogoutFinishedListeners.notifyListeners(static_cast<LogoutResult>(result));
    }

    void build();

private:
    // Queued reports hold only a weak pointer to this flag. It expires when the host is destroyed,
    // and a late work item then leaves self untouched.
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
};

namespace {

using Host = LogoutCoordinator::FsmHost;

Host& host(void* h) {
    return *static_cast<Host*>(h);
}

} // namespace

// Called from the constructor's body, when all members, including mAlive, are already initialised.
void LogoutCoordinator::FsmHost::build() {
    fsm.setHost(this);
    fsm.setName("LogoutCoordinatorFSM");
    fsm.registerEvent(EventLogoutRequested, 1, 1, nullptr, "vyx::EventLogoutRequested",
                      "EventLogoutRequested");
    fsm.registerEvent(EventLogoutFinished, sizeof(int32_t), alignof(int32_t), nullptr,
                      "vyx::EventLogoutFinished", "EventLogoutFinished");
    auto cleanUp = fsm.addAction("doCleanUp", 0, [](void* h, void*) { host(h).doCleanUp(); });
    auto initView = fsm.addAction("doInitAuthViewController", 0,
                                  [](void* h, void*) { host(h).doInitAuthViewController(); });
    auto notify = fsm.addAction("doNotifyLogoutFinished", EventLogoutFinished, [](void* h, void* p) {
        host(h).doNotifyLogoutFinished(*static_cast<int32_t*>(p));
    });
    auto idle = fsm.addState("idle");
    auto awaiting = fsm.addState("awaitingLogout");
    // Releasing the page is tied to entering idle rather than to one transition, so a new way back
    // to idle would release it too.
    fsm.setEntryActions(idle, {cleanUp});
    const foundation::Fsm::Handle none;
    // Only idle has a transition for a request, so a second request during awaitingLogout opens no
    // second page. Likewise a result that arrives in idle notifies nobody.
    fsm.addTransition(idle, EventLogoutRequested, none, {initView}, awaiting);
    fsm.addTransition(awaiting, EventLogoutFinished, none, {notify}, idle);
    fsm.setInitialState(idle);
    fsm.start();
}

LogoutCoordinator::LogoutCoordinator(foundation::messaging::Mailbox& inbox)
    : mHost(std::make_unique<FsmHost>(*this)), mInbox(&inbox) {
    // The handlers keep this raw pointer, so they must not run after the coordinator is gone.
    FsmHost* h = mHost.get();
    inbox.subscribeTo<domain::messages::ui::MainWindowReady>(
        [h](const domain::messages::ui::MainWindowReady& message) { h->page.setMainWindow(message.window); });
    inbox.subscribeTo<domain::messages::auth::AccountLogoutRequest>(
        [h](const domain::messages::auth::AccountLogoutRequest&) { h->deliverRequested(); });
    inbox.subscribe(domain::messages::qt::kQtApplicationReadyTypeId,
                    [h](const foundation::messaging::MessagePtr&) { h->page.moveToApplicationThread(); });
}

LogoutCoordinator::~LogoutCoordinator() = default;

int32_t LogoutCoordinator::addLogoutFinishedListener(std::function<LogoutFinishedListener> listener) {
    return mLogoutFinishedListeners.addListener(std::move(listener));
}

// Results posted by finish() wait here until the next tick, so logout listeners are called from
// this update and not from the page's work item.
void LogoutCoordinator::update() {
    mHost->fsm.update();
    mHost->fsm.processEvents(mHost->fsm.pendingEvents());
}

std::string LogoutCoordinator::stateName() const {
    return mHost->fsm.currentStateName();
}

components::auth::AuthViewController* LogoutCoordinator::view() const {
    return mHost->page.view();
}

} // namespace vyx
