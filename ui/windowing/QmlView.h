#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QPoint>
#include <QQuickView>
#include <QRect>
#include <QTimer>

#include "foundation/util/ListenerList.h"
#include "ui/windowing/EventReflector.h"
#include "ui/windowing/IQmlView.h"
#include "ui/windowing/IWindowDelegate.h"
#include "ui/windowing/WindowConfiguration.h"
#include "ui/windowing/WindowRules.h"

class QScreen;

namespace vyx::services::windowing {

// The one kind of top-level window: a frameless Qt Quick view whose page draws the caption bar,
// buttons and menus. The view answers hit tests from the page's caption-bar properties, moves and
// resizes the window itself where the window system offers no interactive move, and reflects
// native window events to the page.
class QmlView : public QQuickView, public IQmlView {
    Q_OBJECT
public:
    explicit QmlView(std::unique_ptr<IWindowDelegate> delegate);
    ~QmlView() override;

    // Called by closeWindow, by the page's "closeWindow()" and by a close from the window system;
    // once per close.
    foundation::ListenerList<void()> closeListeners;
    // Called when an interactive move or resize ends.
    foundation::ListenerList<void()> resizeEndListeners;
    // Called at the start of every init with the force flag.
    std::vector<std::function<void(bool)>> initListeners;

    void init(bool force) override;
    QQuickView* quickView() override { return this; }
    void setSource(const std::string& url) override;
    WindowGeometry windowGeometry() const override;

    void setWindowGeometry(const WindowGeometry& geometry);
    void showWindow();
    void hideWindow();
    [[nodiscard]] bool closeWindow();
    void toggleMinimized();
    void toggleMaximized();
    bool isMinimized() const;
    void bringToFront();
    void closeToSystemTray();
    void normalizeWindow();

    IWindowDelegate* delegate() const { return mDelegate.get(); }
    // Puts the new delegate in place and hands back the previous one.
    std::unique_ptr<IWindowDelegate> exchangeDelegate(std::unique_ptr<IWindowDelegate> delegate);
    // The delegate's configuration as of the last init; null before it.
    const QmlWindowConfiguration* configuration() const { return mConfiguration; }
    qml::EventReflector* eventReflector() const { return mEventReflector.get(); }
    bool isResizable() const { return mResizable; }
    int32_t resizeStepPixels() const { return mResizeStep; }

    // Hit test of a global position (device-independent pixels) against the window and the page's
    // caption bar.
    rules::HitTestCode hitTestAt(const QPoint& globalPos) const;

    static rules::FrameMetrics frameMetrics();

public slots:
    virtual void onQmlReady(int status);
    void onMaximizeWindow();
    void onMinimizeWindow();
    void onNormalizeWindow();
    void onCloseWindow();
    void onCloseToSystemTray();
    void onShow(int state);

protected:
    bool event(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // System: the window manager moves or resizes the window and holds the pointer meanwhile.
    enum class DragKind { None, Move, Resize, System };
    struct Drag {
        DragKind kind = DragKind::None;
        bool resize = false;
        rules::SizingEdge edge = rules::SizingEdge::Right;
        QPoint startGlobal;
        QRect startGeometry;
    };

    void applyConfiguredFlags();
    void notifyClose();
    void endDrag();
    void watchSystemDrag();
    void applyResizeDrag(const QPoint& globalPos);
    void onWindowStateChanged(Qt::WindowState state);

    std::unique_ptr<IWindowDelegate> mDelegate;
    const QmlWindowConfiguration* mConfiguration = nullptr;
    int32_t mResizeStep = 1;
    float mLastDevicePixelRatio = 1.0F;
    bool mResizable = true;
    bool mInitialised = false;
    CursorPosProvider mCursorProvider;
    std::unique_ptr<qml::EventReflector> mEventReflector;
    bool mAltPressed = false;
    QScreen* mRememberedScreen = nullptr;
    bool mMovingBetweenScreens = false;
    bool mShowing = false;
    int64_t mLoadStartNs = 0;
    bool mStatusConnected = false;
    // A close started by this object (closeWindow) rather than by the window system.
    bool mClosingFromCode = false;
    bool mCloseNotified = false;
    Drag mDrag;
    // Polls the pointer while the window manager drags: its grab keeps the release from this view.
    QTimer mSystemDragWatch;
};

} // namespace vyx::services::windowing
