#pragma once

#include <functional>
#include <memory>

#include "foundation/util/ListenerList.h"
#include "ui/windowing/WindowGeometry.h"

namespace vyx::services::windowing {

class IQmlView;
class IIgoView;
class IWebView;
class IWindowDelegate;

// Root interface of windows.
class IView {
public:
    virtual ~IView() = default;
};

// An owned top-level window. Every operation runs on the Qt main thread; the listener lists may be
// added to from any thread.
class IWindow : public IView {
public:
    // Called when the window closes, whoever closed it (its own operation, the page, the system).
    foundation::ListenerList<void()> closeListeners;
    // Called once each time the user finishes moving or resizing the window.
    foundation::ListenerList<void()> resizeEndListeners;

    // Detaches the view and deletes it later on the event loop.
    virtual void releaseView() {}
    virtual IQmlView* qmlView() = 0;
    virtual IIgoView* igoView() = 0;
    virtual IWebView* webView() = 0;
    virtual void init(bool force) = 0;
    virtual void setDelegate(std::unique_ptr<IWindowDelegate> delegate, bool force) = 0;
    virtual IWindowDelegate* delegate() = 0;
    virtual void showWindow() = 0;
    virtual void hideWindow() = 0;
    virtual WindowGeometry windowGeometry() = 0;
    virtual void setWindowGeometry(const WindowGeometry& geometry) = 0;
    [[nodiscard]] virtual bool closeWindow() = 0;
    virtual void toggleMinimized() = 0;
    virtual void toggleMaximized() = 0;
    virtual bool isMinimized() = 0;
    virtual void bringToFront() = 0;
    virtual void closeToSystemTray() = 0;
    virtual void normalizeWindow() = 0;
};

} // namespace vyx::services::windowing
