/*
 * Ties a QML view, an optional web view and an optional overlay view into one window. Window
 * operations go to the QML view; once releaseView has given it up, they do nothing or return a
 * default. The attached views work through the QML view, so they are initialised after it and
 * destroyed before it. Init also forwards the view's close and resize-end notifications to the
 * window's own listeners.
 */
#include "ui/windowing/QmlWindow.h"

#include "ui/windowing/IIgoView.h"
#include "ui/windowing/IWebView.h"
#include "ui/windowing/QmlView.h"

namespace vyx::services::windowing {

QmlWindow::QmlWindow(std::unique_ptr<QmlView> view) : mView(std::move(view)) {}

QmlWindow::~QmlWindow() {
    // The forwarding callbacks capture this window, so they go before anything is destroyed.
    dropForwarding();
    mIgoView.reset();
    mWebView.reset();
    mView.reset();
}

// An id of 0 means nothing is registered, so repeated calls are harmless.
void QmlWindow::dropForwarding() {
    if (mView) {
        if (mCloseForwardId != 0) {
            (void)mView->closeListeners.removeListener(mCloseForwardId);
        }
        if (mResizeEndForwardId != 0) {
            (void)mView->resizeEndListeners.removeListener(mResizeEndForwardId);
        }
    }
    mCloseForwardId = 0;
    mResizeEndForwardId = 0;
}

void QmlWindow::releaseView() {
    // The view may outlive this window until the event loop deletes it: it must not call back.
    dropForwarding();
    if (mView) {
        // Deferred deletion lets the view finish an event it is still handling, such as the one
        // that led here.
        mView.release()->deleteLater();
    }
}

IQmlView* QmlWindow::qmlView() {
    return mView.get();
}

IIgoView* QmlWindow::igoView() {
    return mIgoView.get();
}

IWebView* QmlWindow::webView() {
    return mWebView.get();
}

void QmlWindow::init(bool force) {
    if (!mView) {
        return;
    }
    // The view comes first: the web view's init looks up the root object and gives up without it.
    mView->init(force);
    if (mWebView) {
        mWebView->init(force);
    }
    if (mIgoView) {
        mIgoView->init(force);
    }
    // Forward once: a second init must not make every notification arrive twice.
    dropForwarding();
    mCloseForwardId = mView->closeListeners.addListener([this]() { closeListeners.notifyListeners(); });
    mResizeEndForwardId =
        mView->resizeEndListeners.addListener([this]() { resizeEndListeners.notifyListeners(); });
}

void QmlWindow::setDelegate(std::unique_ptr<IWindowDelegate> delegate, bool force) {
    if (!mView) {
        return;
    }
    // The old delegate stays alive until the view has been initialised with the new one. The web
    // view still points at the old configuration at that stage, so its init has to follow to pick
    // up the new one.
    std::unique_ptr<IWindowDelegate> previous = mView->exchangeDelegate(std::move(delegate));
    mView->init(force);
    previous.reset();
    if (mWebView) {
        mWebView->init(force);
    }
    if (mIgoView) {
        mIgoView->init(force);
    }
}

IWindowDelegate* QmlWindow::delegate() {
    return mView ? mView->delegate() : nullptr;
}

void QmlWindow::showWindow() {
    if (mView) {
        mView->showWindow();
    }
}

void QmlWindow::hideWindow() {
    if (mView) {
        mView->hideWindow();
    }
}

WindowGeometry QmlWindow::windowGeometry() {
    return mView ? mView->windowGeometry() : WindowGeometry{};
}

void QmlWindow::setWindowGeometry(const WindowGeometry& geometry) {
    if (mView) {
        mView->setWindowGeometry(geometry);
    }
}

bool QmlWindow::closeWindow() {
    return mView ? mView->closeWindow() : false;
}

void QmlWindow::toggleMinimized() {
    if (mView) {
        mView->toggleMinimized();
    }
}

void QmlWindow::toggleMaximized() {
    if (mView) {
        mView->toggleMaximized();
    }
}

bool QmlWindow::isMinimized() {
    return mView ? mView->isMinimized() : false;
}

void QmlWindow::bringToFront() {
    if (mView) {
        mView->bringToFront();
    }
}

void QmlWindow::closeToSystemTray() {
    if (mView) {
        mView->closeToSystemTray();
    }
}

void QmlWindow::normalizeWindow() {
    if (mView) {
        mView->normalizeWindow();
    }
}

// Attach before init: the web view adds an init listener to the QML view that declares "urlStr",
// and nothing is initialised here.
void QmlWindow::attachWebView(std::unique_ptr<IWebView> webView) {
    mWebView = std::move(webView);
}

void QmlWindow::attachIgoView(std::unique_ptr<IIgoView> igoView) {
    mIgoView = std::move(igoView);
}

} // namespace vyx::services::windowing
