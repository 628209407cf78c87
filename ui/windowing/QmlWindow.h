#pragma once

#include <cstdint>
#include <memory>

#include "ui/windowing/IWindow.h"

namespace vyx::services::windowing {

class QmlView;
class IWebView;
class IIgoView;

// The window: a thin owner of its QML view and the optional web and overlay views attached to it.
class QmlWindow : public IWindow {
public:
    explicit QmlWindow(std::unique_ptr<QmlView> view);
    ~QmlWindow() override;

    void releaseView() override;
    IQmlView* qmlView() override;
    IIgoView* igoView() override;
    IWebView* webView() override;
    void init(bool force) override;
    void setDelegate(std::unique_ptr<IWindowDelegate> delegate, bool force) override;
    IWindowDelegate* delegate() override;
    void showWindow() override;
    void hideWindow() override;
    WindowGeometry windowGeometry() override;
    void setWindowGeometry(const WindowGeometry& geometry) override;
    [[nodiscard]] bool closeWindow() override;
    void toggleMinimized() override;
    void toggleMaximized() override;
    bool isMinimized() override;
    void bringToFront() override;
    void closeToSystemTray() override;
    void normalizeWindow() override;

    // Each replaces and destroys a previously attached view.
    void attachWebView(std::unique_ptr<IWebView> webView);
    void attachIgoView(std::unique_ptr<IIgoView> igoView);

    QmlView* view() { return mView.get(); }

private:
    void dropForwarding();

    std::unique_ptr<QmlView> mView;
    std::unique_ptr<IWebView> mWebView;
    std::unique_ptr<IIgoView> mIgoView;
    int32_t mCloseForwardId = 0;
    int32_t mResizeEndForwardId = 0;
};

} // namespace vyx::services::windowing
