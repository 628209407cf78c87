/*
 * Binds a page to a window and relays two sources of events as its own signals: the page's script
 * calls, which come through the proxy, and the window's close and load notifications. The
 * constructor installs a delegate and the listeners, setUrl() and show() then bring the page up,
 * and the destructor undoes this in reverse. Because a later page can take over the same window,
 * the controller remembers its delegate's address to tell whether the window is still its own.
 */
#include "account/signin/AuthViewController.h"

#include "account/signin/AuthProxy.h"
#include "account/signin/AuthViewDelegate.h"
#include "foundation/telemetry/ITelemetry.h"
#include "ui/windowing/IWebView.h"
#include "ui/windowing/IWindow.h"
#include "ui/windowing/WindowFactory.h"
#include "ui/windowing/WindowGeometry.h"

namespace vyx::components::auth {

namespace {
// The engine's code for a load that another navigation replaced: not a failure of the page.
constexpr int32_t kLoadReplaced = -3;
} // namespace

// Without a telemetry service the checkpoint is dropped silently, so callers need no check of
// their own.
void sendAuthCheckpoint(const char* checkpoint) {
    if (foundation::gTelemetry == nullptr) {
        return;
    }
    foundation::TelemetryEvent event("__trace");
    event.attributes.set("checkpoint", checkpoint);
    foundation::gTelemetry->sendCheckpoint(event);
}

AuthViewController::AuthViewController(std::shared_ptr<services::windowing::IWindow> window)
    : mProxy(std::make_shared<AuthProxy>()) {
    // The delegate shares ownership of the proxy, so the proxy can outlive this controller; Qt
    // ends these connections when either side is destroyed.
    connect(mProxy.get(), &AuthProxy::loginSuccess, this, &AuthViewController::loginSuccess);
    connect(mProxy.get(), &AuthProxy::loginError, this, &AuthViewController::authError);
    connect(mProxy.get(), &AuthProxy::logoutSuccess, this, &AuthViewController::logoutSuccess);
    auto delegate = std::make_unique<AuthViewDelegate>(mProxy);
    // As the window sees it: the base part, whose address may differ from the whole object's.
    mDelegate = static_cast<const services::windowing::IWindowDelegate*>(delegate.get());
    if (window) {
        window->setDelegate(std::move(delegate), false);
        mWindow = std::move(window);
    } else {
        mWindow = services::windowing::createWindow(std::move(delegate));
    }
    if (mWindow) {
        // The id is kept for the destructor, where 0 means that no listener was added.
        mCloseListenerId = mWindow->closeListeners.addListener([this]() { emit authClosed(); });
    }
    if (services::windowing::IWebView* web = mWindow ? mWindow->webView() : nullptr) {
        // The lambda holds raw pointers to this controller and to the web view, so it must be
        // removed before the controller goes.
        mLoadingListenerId =
            web->pageLoadingStatusListeners.addListener([this, web](const std::string& status) {
                if (status != "failed") {
                    return;
                }
                const services::windowing::IWebView::LoadError error = web->lastLoadError();
                if (error.code == kLoadReplaced) {
                    return; // the page went on to another address
                }
                emit pageFailed(QString::fromStdString(error.url + " (" + error.description + ", " +
                                                       std::to_string(error.code) + ")"));
            });
    }
}

bool AuthViewController::canShowPage() const {
    return mWindow && mWindow->webView() != nullptr;
}

// Both listeners refer to this object, so they go before dismiss(): a notification raised by
// hiding the window then finds no half-destroyed controller. The window may live on if others
// share it.
AuthViewController::~AuthViewController() {
    if (mWindow && mCloseListenerId != 0) {
        (void)mWindow->closeListeners.removeListener(mCloseListenerId);
    }
    mCloseListenerId = 0;
    if (mWindow && mWindow->webView() != nullptr && mLoadingListenerId != 0) {
        (void)mWindow->webView()->pageLoadingStatusListeners.removeListener(mLoadingListenerId);
    }
    mLoadingListenerId = 0;
    dismiss();
    mWindow.reset();
    mProxy.reset();
}

void AuthViewController::setUrl(const std::string& url) {
    if (mWindow && mWindow->webView() != nullptr) {
        mWindow->webView()->setUrl(url);
    }
}

void AuthViewController::show() {
    sendAuthCheckpoint("auth_show");
    if (!mWindow) {
        return;
    }
    services::windowing::WindowGeometry unset;
    unset.screenIndex = 0;
    mWindow->setWindowGeometry(unset);
    mWindow->showWindow();
    mShown = true;
}

void AuthViewController::bringToFront() {
    if (mWindow) {
        mWindow->bringToFront();
    }
}

void AuthViewController::dismiss() {
    // If page A is shown in the main window and page B then installs its delegate, dismissing A
    // leaves the window visible, since the delegate is no longer A's. A page that was not shown
    // hides nothing either.
    if (mWindow && mShown && static_cast<const void*>(mWindow->delegate()) == mDelegate) {
        mWindow->hideWindow();
    }
    mShown = false;
}

// Unlike dismiss(), this hides the window without asking whose page it shows.
void AuthViewController::hide() {
    sendAuthCheckpoint("auth_hide");
    if (mWindow) {
        mWindow->hideWindow();
    }
    mShown = false;
}

} // namespace vyx::components::auth
