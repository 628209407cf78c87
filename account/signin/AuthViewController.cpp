#include "account/signin/AuthViewController.h"

#include "account/signin/AuthProxy.h"
#include "account/signin/AuthViewDelegate.h"
#include "foundation/telemetry/ITelemetry.h"
#include "ui/windowing/IWebView.h"
#include "ui/windowing/IWindow.h"
#include "ui/windowing/WindowFactory.h"
#include "ui/windowing/WindowGeometry.h"

namespace vyx::components::auth {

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
    connect(mProxy.get(), &AuthProxy::loginSuccess, this, &AuthViewController::loginSuccess);
    connect(mProxy.get(), &AuthProxy::loginError, this, &AuthViewController::authError);
    connect(mProxy.get(), &AuthProxy::logoutSuccess, this, &AuthViewController::logoutSuccess);
    auto delegate = std::make_unique<AuthViewDelegate>(mProxy);
    if (window) {
        window->setDelegate(std::move(delegate), false);
        mWindow = std::move(window);
    } else {
        mWindow = services::windowing::createWindow(std::move(delegate));
    }
    if (mWindow) {
        mCloseListenerId = mWindow->closeListeners.addListener([this]() { emit authClosed(); });
    }
}

AuthViewController::~AuthViewController() {
    if (mWindow && mCloseListenerId != 0) {
        (void)mWindow->closeListeners.removeListener(mCloseListenerId);
    }
    mCloseListenerId = 0;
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
}

void AuthViewController::bringToFront() {
    if (mWindow) {
        mWindow->bringToFront();
    }
}

void AuthViewController::hide() {
    sendAuthCheckpoint("auth_hide");
    if (mWindow) {
        mWindow->hideWindow();
    }
}

} // namespace vyx::components::auth
