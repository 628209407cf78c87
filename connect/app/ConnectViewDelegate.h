#pragma once

#include <memory>

#include "ui/windowing/IWindowDelegate.h"

class QQuickView;

namespace vyx::foundation::messaging {
class Mailbox;
}

namespace vyx::apps {

// Describes Portavo's main window to the window factory: the web page host "SpaWebView", fixed at
// 594 x 430, with a title bar and the usual window buttons.
class ConnectViewDelegate : public services::windowing::WindowDelegateBase {
public:
    static constexpr int32_t kWidth = 594;
    static constexpr int32_t kHeight = 430;
    // Normal top-level window with title bar, system menu, minimise and maximise buttons.
    static constexpr int32_t kWindowFlags = 0xF001;

    ConnectViewDelegate();

    // Keeps the window's Qt Quick view and publishes it to the page as "QuickView".
    void configureBindingsPreCreation(services::windowing::IQmlView& view) override;

    // The view of the created window; null until the window exists.
    QQuickView* quickView() const { return mQuickView; }

private:
    QQuickView* mQuickView = nullptr;
};

// Registers the bridged QML enums, creates the main window through the window factory and posts
// MainWindowReady with it to `outbox`; the message then holds the only lasting reference. Qt main
// thread only.
void openMainWindow(foundation::messaging::Mailbox& outbox);

} // namespace vyx::apps
