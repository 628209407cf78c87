#pragma once

#include <memory>

#include "ui/windowing/IWindow.h"
#include "ui/windowing/IWindowDelegate.h"

namespace vyx::services::windowing {

class QmlView;
class QmlWindow;

// Which views the factory attaches to a window: Portavo's windows carry a web view and an overlay
// view; the crash reporter's carry neither.
enum class WindowAttachments {
    WebAndOverlay,
    None,
};

// Builds the view the delegate's configuration asks for, wraps it in a window, attaches the views
// and initialises the window. The delegate's configuration must be a QmlWindowConfiguration, and a
// WebWindowConfiguration when a web view is attached. Qt main thread only.
std::unique_ptr<IWindow> createWindow(std::unique_ptr<IWindowDelegate> delegate,
                                      WindowAttachments attachments = WindowAttachments::WebAndOverlay);

std::unique_ptr<QmlWindow> makeQmlWindow(std::unique_ptr<QmlView> view);

// Registers "BridgedEnums" (module "QmlBridgedEnums" 1.0) and "MenuActions" (module "QmlMenuEnum"
// 1.0) as uncreatable QML types. Call before the first window loads QML that imports them.
void registerBridgedEnums();

} // namespace vyx::services::windowing
