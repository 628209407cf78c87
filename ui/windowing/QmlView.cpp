/*
 * Runs a frameless Qt Quick window whose page draws the frame. init takes the configuration from
 * the delegate, publishes the context objects, loads the page and connects its signals; until then
 * showWindow and setWindowGeometry have no configuration to use. A left press goes through
 * hitTestAt: caption and edge hits start a drag recorded in mDrag, which mouse events or a polling
 * timer follow until endDrag resets it and notifies listeners. Closes from code, page and window
 * system meet in notifyClose, where a flag stops repeats until the window is shown again. The
 * event reflector carries window events back to the page.
 */
#include "ui/windowing/QmlView.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <QColor>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QScreen>

#include <fmt/format.h>

#include "foundation/logging/Log.h"
#include "foundation/telemetry/ITelemetry.h"
#include "ui/windowing/PointerButtons.h"

namespace vyx::services::windowing {

namespace {

// Only differences between two readings mean anything; the steady clock is not moved by changes to
// the system time.
int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Red sits in the lowest byte and alpha in the highest: 0xFF302010 gives red 16, green 32, blue
// 48, alpha 255. Zero is therefore fully transparent black.
QColor unpackColor(uint32_t packed) {
    return QColor(static_cast<int>(packed & 0xFFU), static_cast<int>((packed >> 8) & 0xFFU),
                  static_cast<int>((packed >> 16) & 0xFFU), static_cast<int>((packed >> 24) & 0xFFU));
}

// A null object, a missing property and a value that does not convert to a number all read as 0,
// so a page may leave its caption properties out.
int intProperty(const QObject* object, const char* name) {
    if (object == nullptr) {
        return 0;
    }
    const QVariant value = object->property(name);
    return value.isValid() ? value.toInt() : 0;
}

// A corner counts for both of its sides: TopLeft is a left edge and a top edge, which lets the
// resize code treat the two axes separately.
bool isLeftEdge(rules::SizingEdge e) {
    return e == rules::SizingEdge::Left || e == rules::SizingEdge::TopLeft ||
           e == rules::SizingEdge::BottomLeft;
}
bool isRightEdge(rules::SizingEdge e) {
    return e == rules::SizingEdge::Right || e == rules::SizingEdge::TopRight ||
           e == rules::SizingEdge::BottomRight;
}
bool isTopEdge(rules::SizingEdge e) {
    return e == rules::SizingEdge::Top || e == rules::SizingEdge::TopLeft || e == rules::SizingEdge::TopRight;
}
bool isBottomEdge(rules::SizingEdge e) {
    return e == rules::SizingEdge::Bottom || e == rules::SizingEdge::BottomLeft ||
           e == rules::SizingEdge::BottomRight;
}

// Returns false for codes that are not a sizing edge, such as Caption, and then leaves edge
// untouched, so the caller has to initialise it.
bool edgeOf(rules::HitTestCode code, rules::SizingEdge& edge) {
    switch (code) {
    case rules::HitTestCode::Left:
        edge = rules::SizingEdge::Left;
        return true;
    case rules::HitTestCode::Right:
        edge = rules::SizingEdge::Right;
        return true;
    case rules::HitTestCode::Top:
        edge = rules::SizingEdge::Top;
        return true;
    case rules::HitTestCode::TopLeft:
        edge = rules::SizingEdge::TopLeft;
        return true;
    case rules::HitTestCode::TopRight:
        edge = rules::SizingEdge::TopRight;
        return true;
    case rules::HitTestCode::Bottom:
        edge = rules::SizingEdge::Bottom;
        return true;
    case rules::HitTestCode::BottomLeft:
        edge = rules::SizingEdge::BottomLeft;
        return true;
    case rules::HitTestCode::BottomRight:
        edge = rules::SizingEdge::BottomRight;
        return true;
    default:
        return false;
    }
}

// Corners become two flags, as startSystemResize expects: TopLeft gives LeftEdge and TopEdge
// together.
Qt::Edges qtEdges(rules::SizingEdge e) {
    Qt::Edges edges;
    if (isLeftEdge(e)) {
        edges |= Qt::LeftEdge;
    }
    if (isRightEdge(e)) {
        edges |= Qt::RightEdge;
    }
    if (isTopEdge(e)) {
        edges |= Qt::TopEdge;
    }
    if (isBottomEdge(e)) {
        edges |= Qt::BottomEdge;
    }
    return edges;
}

} // namespace

QmlView::QmlView(std::unique_ptr<IWindowDelegate> delegate) : mDelegate(std::move(delegate)) {
    connect(this, &QWindow::windowStateChanged, this, &QmlView::onWindowStateChanged);
    // Sets only the polling interval, 20 ms; mousePressEvent starts the timer once the window
    // manager has taken over a drag.
    mSystemDragWatch.setInterval(20);
    connect(&mSystemDragWatch, &QTimer::timeout, this, &QmlView::watchSystemDrag);
}

// Members are destroyed before the QQuickView base, so the scene has to be unloaded here in the
// body, while mEventReflector and mCursorProvider still exist.
QmlView::~QmlView() {
    // The page may still reference the reflector while the view tears down its scene.
    QQuickView::setSource(QUrl());
}

// The single source of frame metrics for windowGeometry and hitTestAt, so both work with the same
// values.
rules::FrameMetrics QmlView::frameMetrics() {
    return rules::FrameMetrics{};
}

// mConfiguration is not refreshed here: it points into the delegate handed back until init runs
// again, so the caller must keep that delegate alive until then.
std::unique_ptr<IWindowDelegate> QmlView::exchangeDelegate(std::unique_ptr<IWindowDelegate> delegate) {
    std::swap(mDelegate, delegate);
    return delegate;
}

void QmlView::init(bool force) {
    // These run before the delegate check, so listeners hear of an init that then stops for want
    // of a delegate.
    for (const auto& listener : initListeners) {
        if (listener) {
            listener(force);
        }
    }
    if (!mDelegate) {
        return;
    }
    // Null when the delegate's configuration is of another type; the code below then falls back to
    // an empty source, a transparent background and no size limits.
    mConfiguration = dynamic_cast<const QmlWindowConfiguration*>(&mDelegate->configuration());
    mDelegate->configureBindingsPreCreation(*this);

    // Without force a second init skips the load and only applies limits, title and delegate
    // bindings again. With force the page is loaded anew.
    if (!mInitialised || force) {
        mLoadStartNs = steadyNowNs();
        engine()->addImportPath(QStringLiteral("qrc:/"));
        // Qt::UniqueConnection does not work with a lambda, so this flag prevents a second
        // connection on a forced init. The connection comes before the source is set because a
        // local page can become ready during that call.
        if (!mStatusConnected) {
            connect(this, &QQuickView::statusChanged, this,
                    [this](QQuickView::Status status) { onQmlReady(static_cast<int>(status)); });
            mStatusConnected = true;
        }
        setResizeMode(QQuickView::SizeRootObjectToView);
        rootContext()->setContextProperty(QStringLiteral("mousePosition"), &mCursorProvider);
        auto reflector = std::make_unique<qml::EventReflector>();
        rootContext()->setContextProperty(QStringLiteral("eventReflector"), reflector.get());
        // The context property already points at the new reflector when this assignment deletes
        // the previous one, so after a forced init the page is not left with a dangling object.
        mEventReflector = std::move(reflector);

        const std::string source = mConfiguration != nullptr ? mConfiguration->qmlSource : std::string();
        QQuickView::setSource(QUrl(QString::fromLatin1(source.c_str())));
        QObject* root = rootObject();
        // After a failed first load mInitialised stays false, so the next init tries again even
        // without force. Limits, title and the post-creation bindings are skipped.
        if (root == nullptr) {
            VYX_LOG_INFO("[windowing] *** root object not found");
            return;
        }

        QColor color;
        // The page's own backgroundColor wins over the configured one. A value of another type,
        // such as a colour name in a string, is converted if possible; otherwise color stays
        // invalid.
        const QVariant background = root->property("backgroundColor");
        if (!background.isValid()) {
            color = unpackColor(mConfiguration != nullptr ? mConfiguration->backgroundColor : 0U);
        } else if (background.userType() == QMetaType::QColor) {
            color = background.value<QColor>();
        } else if (background.canConvert<QColor>()) {
            color = background.value<QColor>();
        }
        setColor(color);

        struct PageSignal {
            const char* signal;
            const char* slot;
        };
        // The root's type comes from QML and is unknown at compile time, hence the string-based
        // connections. Signals are optional: one the page does not declare is passed over instead
        // of causing a connect warning.
        static const PageSignal kSignals[] = {
            {SIGNAL(minimizeWindow()), SLOT(onMinimizeWindow())},
            {SIGNAL(maximizeWindow()), SLOT(onMaximizeWindow())},
            {SIGNAL(normalizeWindow()), SLOT(onNormalizeWindow())},
            {SIGNAL(closeWindow()), SLOT(onCloseWindow())},
            {SIGNAL(closeToSystemTray()), SLOT(onCloseToSystemTray())},
            {SIGNAL(show(int)), SLOT(onShow(int))},
        };
        for (const PageSignal& s : kSignals) {
            // The macros prefix a code digit that indexOfSignal does not take.
            if (root->metaObject()->indexOfSignal(s.signal + 1) >= 0) {
                connect(root, s.signal, this, s.slot, Qt::UniqueConnection);
            }
        }
    }

    // A negative limit means not set and leaves the window's current limit alone, so a later init
    // cannot lift a limit by passing -1.
    if (mConfiguration != nullptr) {
        if (mConfiguration->minimumWidth >= 0) {
            setMinimumWidth(mConfiguration->minimumWidth);
        }
        if (mConfiguration->minimumHeight >= 0) {
            setMinimumHeight(mConfiguration->minimumHeight);
        }
        if (mConfiguration->maximumWidth >= 0) {
            setMaximumWidth(mConfiguration->maximumWidth);
        }
        if (mConfiguration->maximumHeight >= 0) {
            setMaximumHeight(mConfiguration->maximumHeight);
        }
        // The class name serves as the translation context, so translations of the title must be
        // filed under it.
        setTitle(QCoreApplication::translate(metaObject()->className(), mConfiguration->title.c_str()));
    }
    // Runs on repeated inits too, so a delegate's bindings must tolerate being applied again.
    mDelegate->configureBindingsPostCreation(*this);
    mInitialised = true;
}

// fromUserInput accepts loose text, for example a host name without a scheme, where init parses
// its source as a plain URL. Page signals and background are handled only in init, not for a root
// loaded here.
void QmlView::setSource(const std::string& url) {
    QQuickView::setSource(QUrl::fromUserInput(QString::fromUtf8(url.c_str())));
}

void QmlView::onQmlReady(int status) {
    if (status != QQuickView::Ready) {
        return;
    }
    if (foundation::gTelemetry != nullptr) {
        foundation::TelemetryEvent event("hwin.qfrm.redy");
        // Nanoseconds to seconds: 1500000000 is sent as 1.500000. The start is that of the last
        // loading init, even for a page set later through setSource.
        const double span = static_cast<double>(steadyNowNs() - mLoadStartNs) / 1e9;
        event.attributes.set("span", fmt::format("{:f}", span));
        foundation::gTelemetry->sendEvent(event);
    }
}

WindowGeometry QmlView::windowGeometry() const {
    WindowGeometry g;
    const QRect r = geometry();
    g.x = r.x();
    g.y = r.y();
    g.height = r.height();
    g.width = r.width();
    const rules::FrameMetrics m = frameMetrics();
    // Looks for the screen near the top left corner first and then near the right end, for a
    // window hanging off a screen's left side. If both miss, the screen fields keep their
    // defaults.
    QScreen* found = QGuiApplication::screenAt(QPoint(g.x + m.sizeFrameWidth, g.y + m.captionHeight));
    if (found == nullptr) {
        found = QGuiApplication::screenAt(QPoint(g.x + g.width - m.sizeFrameWidth, g.y - m.captionHeight));
    }
    if (found != nullptr) {
        g.screenHeight = found->geometry().height();
        g.screenWidth = found->geometry().width();
        g.screenIndex = static_cast<int32_t>(QGuiApplication::screens().indexOf(found));
        g.devicePixelRatio = static_cast<float>(found->devicePixelRatio());
    }
    return g;
}

void QmlView::setWindowGeometry(const WindowGeometry& geometry) {
    int32_t x = geometry.x;
    int32_t y = geometry.y;
    int32_t width = geometry.width;
    int32_t height = geometry.height;
    // Only when both sizes are negative does the configured rectangle replace the given one,
    // position included.
    if (width < 0 && height < 0 && mConfiguration != nullptr) {
        x = mConfiguration->x;
        y = mConfiguration->y;
        width = mConfiguration->width;
        height = mConfiguration->height;
    }
    const QList<QScreen*> screens = QGuiApplication::screens();
    // An index outside the current screen list, as after unplugging a monitor, leaves the window
    // where it is.
    if (geometry.screenIndex < 0 || geometry.screenIndex >= screens.size()) {
        return;
    }
    int32_t index = geometry.screenIndex;
    QScreen* target = screens.at(index);
    // Ratios are compared as whole hundredths to ignore float noise; 0 means the ratio is unknown
    // and nothing is scaled. A width of 400 given at ratio 2.0 becomes 800 on a screen at 1.0,
    // which keeps its physical size.
    const auto givenRatio = static_cast<int32_t>(geometry.devicePixelRatio * 100.0F);
    const auto screenRatio = static_cast<int32_t>(target->devicePixelRatio() * 100.0);
    if (givenRatio != 0 && givenRatio != screenRatio) {
        const double scale = static_cast<double>(geometry.devicePixelRatio) / target->devicePixelRatio();
        x = static_cast<int32_t>(x * scale);
        y = static_cast<int32_t>(y * scale);
        width = static_cast<int32_t>(width * scale);
        height = static_cast<int32_t>(height * scale);
    }
    const QSize screenSize = target->geometry().size();
    // Centring applies only if the screen still has the given size and the rectangle is not wholly
    // within its available area. For 1280x720 on a 1920x1080 first screen this gives x 320 and y
    // 180.
    if (screenSize.width() == geometry.screenWidth && screenSize.height() == geometry.screenHeight &&
        !target->availableGeometry().contains(QRect(x, y, width, height))) {
        index = 0;
        target = screens.at(0);
        y = (target->geometry().height() - height) / 2;
        x = (target->geometry().width() - width) / 2;
    }
    setScreen(target);
    setGeometry(x, y, width, height);
}

// Also how normalizeWindow undoes the SubWindow flag that closeToSystemTray sets.
void QmlView::applyConfiguredFlags() {
    if (mConfiguration != nullptr) {
        // The page draws the frame: the window always stays frameless.
        setFlags(Qt::WindowFlags(mConfiguration->windowFlags) | Qt::FramelessWindowHint);
    } else {
        setFlags(Qt::Window | Qt::FramelessWindowHint);
    }
}

void QmlView::showWindow() {
    // Keeps moveEvent from re-applying the geometry for moves delivered during show(). With the
    // remembered screen cleared, the first move after that does it once.
    mShowing = true;
    mRememberedScreen = nullptr;
    applyConfiguredFlags();
    mResizable = true;
    if (mConfiguration != nullptr) {
        // Equal limits on both axes mean a fixed size. The result reaches the hit test through
        // mResizable.
        const bool fixed = mConfiguration->maximumWidth == mConfiguration->minimumWidth &&
                           mConfiguration->maximumHeight == mConfiguration->minimumHeight;
        if (fixed || (Qt::WindowFlags(mConfiguration->windowFlags) & Qt::MSWindowsFixedSizeDialogHint)) {
            mResizable = false;
        }
    }
    mCloseNotified = false;
    show();
    mShowing = false;
}

void QmlView::hideWindow() {
    mRememberedScreen = nullptr;
    hide();
}

void QmlView::notifyClose() {
    if (mCloseNotified) {
        return;
    }
    // Set before the listeners run, so a listener that calls closeWindow does not start a second
    // round of notifications.
    mCloseNotified = true;
    closeListeners.notifyListeners();
}

// Listeners are told before the window closes, whatever close() then returns. The Close event that
// follows reaches notifyClose again, where the flag stops it, and mClosingFromCode keeps event()
// from asking the page to close.
bool QmlView::closeWindow() {
    notifyClose();
    mClosingFromCode = true;
    const bool closed = QWindow::close();
    mClosingFromCode = false;
    return closed;
}

void QmlView::toggleMinimized() {
    // Flips the minimized bit alone, so a maximized window is still maximized when it is restored.
    setWindowStates(windowStates() ^ Qt::WindowMinimized);
}

void QmlView::toggleMaximized() {
    setWindowStates(windowStates() ^ Qt::WindowMaximized);
}

bool QmlView::isMinimized() const {
    return windowStates().testFlag(Qt::WindowMinimized);
}

void QmlView::bringToFront() {
    mCloseNotified = false;
    show();
    raise();
    requestActivate();
}

void QmlView::closeToSystemTray() {
    setFlags(Qt::SubWindow);
    setVisible(false);
    setWindowStates(windowStates() ^ Qt::WindowMinimized);
}

void QmlView::normalizeWindow() {
    applyConfiguredFlags();
    mCloseNotified = false;
    showNormal();
}

void QmlView::onMaximizeWindow() {
    toggleMaximized();
}

void QmlView::onMinimizeWindow() {
    toggleMinimized();
}

void QmlView::onNormalizeWindow() {
    normalizeWindow();
}

void QmlView::onCloseWindow() {
    (void)closeWindow();
}

void QmlView::onCloseToSystemTray() {
    closeToSystemTray();
}

void QmlView::onShow(int state) {
    // The page sends 3 for full screen and 0 for normal; other values are ignored.
    if (state == 3) {
        mCloseNotified = false;
        showFullScreen();
    } else if (state == 0) {
        mCloseNotified = false;
        showNormal();
    }
}

void QmlView::onWindowStateChanged(Qt::WindowState state) {
    if (!mEventReflector) {
        return;
    }
    // Minimized and full screen send nothing, so the page's button keeps its last state through
    // them.
    if (state == Qt::WindowMaximized) {
        emit mEventReflector->setMaximizedButton(true);
    } else if (state == Qt::WindowNoState) {
        emit mEventReflector->setMaximizedButton(false);
    }
}

rules::HitTestCode QmlView::hitTestAt(const QPoint& globalPos) const {
    // Window and pointer are both converted to native pixels, truncated: at ratio 1.5, x 101
    // becomes 151. The caption values go in as the page gives them, with the ratio passed
    // alongside.
    const double ratio = devicePixelRatio();
    const QRect r = geometry();
    const rules::NativeRect window{static_cast<int32_t>(r.x() * ratio), static_cast<int32_t>(r.y() * ratio),
                                   static_cast<int32_t>((r.x() + r.width()) * ratio),
                                   static_cast<int32_t>((r.y() + r.height()) * ratio)};
    QObject* root = rootObject();
    const rules::CaptionBar caption{intProperty(root, "captionBarHeight"),
                                    intProperty(root, "captionBarLeftDragBounds"),
                                    intProperty(root, "captionBarRightDragBounds")};
    return rules::hitTest(static_cast<int32_t>(globalPos.x() * ratio),
                          static_cast<int32_t>(globalPos.y() * ratio), window, frameMetrics(), ratio,
                          mResizable, caption);
}

bool QmlView::event(QEvent* event) {
    if (event->type() == QEvent::Close) {
        // A close not begun by closeWindow is reported to the page first. Show clears the
        // notification flag here as well, for shows that do not go through this class's methods.
        if (!mClosingFromCode && mEventReflector) {
            emit mEventReflector->requestCloseWindow();
        }
        notifyClose();
    } else if (event->type() == QEvent::Show) {
        mCloseNotified = false;
    }
    return QQuickView::event(event);
}

void QmlView::moveEvent(QMoveEvent* event) {
    QScreen* current = screen();
    // setGeometry can deliver another move event; mMovingBetweenScreens sends that one to the base
    // class instead of recursing.
    if (current != mRememberedScreen && !mMovingBetweenScreens && !mShowing) {
        mMovingBetweenScreens = true;
        // Re-applying the rectangle lets the new screen's pixel density take effect on the frame.
        const QRect r = geometry();
        setGeometry(r);
        setPosition(r.topLeft());
        mRememberedScreen = current;
        mMovingBetweenScreens = false;
        event->accept();
        return;
    }
    QQuickView::moveEvent(event);
}

void QmlView::keyPressEvent(QKeyEvent* event) {
    // True only while Alt is the last key pressed. In Alt+F the F press clears it, so releasing
    // Alt afterwards does not count as a lone Alt.
    mAltPressed = event->key() == Qt::Key_Alt && event->modifiers().testFlag(Qt::AltModifier);
    QQuickView::keyPressEvent(event);
}

void QmlView::keyReleaseEvent(QKeyEvent* event) {
    // Qt reports a modifier key's own bit as it is after the event, so releasing Alt alone reads
    // as no modifier held on every platform.
    if (mAltPressed && event->modifiers() == Qt::NoModifier && mEventReflector) {
        emit mEventReflector->altKeyPressed();
    }
    mAltPressed = false;
    QQuickView::keyReleaseEvent(event);
}

void QmlView::focusOutEvent(QFocusEvent* event) {
    // Alt+Tab takes the focus before Alt is released; without this reset a later release could
    // still be reported to the page.
    mAltPressed = false;
    if (mEventReflector) {
        emit mEventReflector->closeRootMenu();
    }
    QQuickView::focusOutEvent(event);
}

void QmlView::mousePressEvent(QMouseEvent* event) {
    // A press during a running drag does not restart it, so the recorded start stays that of the
    // first press.
    if (event->button() == Qt::LeftButton && mDrag.kind == DragKind::None) {
        const rules::HitTestCode code = hitTestAt(event->globalPos());
        rules::SizingEdge edge = rules::SizingEdge::Right;
        const bool resize = edgeOf(code, edge);
        if (code == rules::HitTestCode::Caption || resize) {
            event->accept();
            if (mEventReflector) {
                emit mEventReflector->beginResize();
            }
            // Where the window manager moves the window the view only watches for the end of the
            // drag; elsewhere it follows the pointer until the button is released.
            const bool systemDrag = resize ? startSystemResize(qtEdges(edge)) : startSystemMove();
            mDrag.kind = systemDrag ? DragKind::System : resize ? DragKind::Resize : DragKind::Move;
            // Kept apart from kind because System covers moves and resizes alike, and endDrag must
            // tell them apart.
            mDrag.resize = resize;
            mDrag.edge = edge;
            // Later steps are measured from this press and rectangle, not from the previous event,
            // so rounding and clamping do not add up.
            mDrag.startGlobal = event->globalPos();
            mDrag.startGeometry = geometry();
            if (systemDrag) {
                mSystemDragWatch.start();
            }
            return;
        }
        // A border hit that cannot resize is swallowed here, so the page does not see the press.
        if (code == rules::HitTestCode::Border) {
            event->accept();
            return;
        }
    }
    QQuickView::mousePressEvent(event);
}

// Works out the whole rectangle from the drag's start, then snaps and clamps it. Example: start x
// 100, width 400, left edge dragged by 50 gives 150 to 500. If snapping changes nothing and the
// minimum width is 380, left becomes 500 - 380 = 120.
void QmlView::applyResizeDrag(const QPoint& globalPos) {
    const QPoint delta = globalPos - mDrag.startGlobal;
    const QRect start = mDrag.startGeometry;
    rules::NativeRect proposed{start.x(), start.y(), start.x() + start.width(), start.y() + start.height()};
    if (isLeftEdge(mDrag.edge)) {
        proposed.left += delta.x();
    }
    if (isRightEdge(mDrag.edge)) {
        proposed.right += delta.x();
    }
    if (isTopEdge(mDrag.edge)) {
        proposed.top += delta.y();
    }
    if (isBottomEdge(mDrag.edge)) {
        proposed.bottom += delta.y();
    }
    const float ratio = windowGeometry().devicePixelRatio;
    // The step is recomputed only when the ratio changes. The fields start at ratio 1 and step 1,
    // so a window that stays at ratio 1 uses that initial step.
    if (std::fabs(ratio - mLastDevicePixelRatio) > std::numeric_limits<float>::epsilon()) {
        mLastDevicePixelRatio = ratio;
        mResizeStep = rules::resizeStep(ratio);
    }
    rules::NativeRect r = rules::snapSizingRect(proposed, mDrag.edge, mResizeStep);
    // The window system keeps a window inside its limits; without one the view does.
    const QSize minSize = minimumSize();
    const QSize maxSize = maximumSize();
    // std::clamp requires the minimum not to exceed the maximum, so the limits set in init must be
    // ordered.
    const int width = std::clamp(r.right - r.left, minSize.width(), maxSize.width());
    const int height = std::clamp(r.bottom - r.top, minSize.height(), maxSize.height());
    // The side opposite the dragged one stays put; otherwise reaching a limit would push the
    // window along with the pointer.
    if (isLeftEdge(mDrag.edge)) {
        r.left = r.right - width;
    } else {
        r.right = r.left + width;
    }
    if (isTopEdge(mDrag.edge)) {
        r.top = r.bottom - height;
    } else {
        r.bottom = r.top + height;
    }
    setGeometry(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

void QmlView::mouseMoveEvent(QMouseEvent* event) {
    // A move without the left button means the release went to the window manager. After endDrag
    // the kind is None, so this event continues to the page as an ordinary move.
    if (mDrag.kind == DragKind::System && !event->buttons().testFlag(Qt::LeftButton)) {
        endDrag();
    }
    if (mDrag.kind == DragKind::Move) {
        setPosition(mDrag.startGeometry.topLeft() + (event->globalPos() - mDrag.startGlobal));
        event->accept();
        return;
    }
    if (mDrag.kind == DragKind::Resize) {
        applyResizeDrag(event->globalPos());
        event->accept();
        return;
    }
    QQuickView::mouseMoveEvent(event);
}

void QmlView::watchSystemDrag() {
    // Stops a tick that arrives when no system drag is running.
    if (mDrag.kind != DragKind::System) {
        mSystemDragWatch.stop();
        return;
    }
    switch (primaryPointerButton()) {
    case PointerButtonState::Held:
        return;
    case PointerButtonState::Released:
        endDrag();
        return;
    case PointerButtonState::Unknown:
        // A window system that cannot be asked: the next pointer event to the view ends the drag.
        mSystemDragWatch.stop();
        return;
    }
}

void QmlView::endDrag() {
    mSystemDragWatch.stop();
    // The window manager sized the window freely; once it lets go the view sizes it as its own drag
    // would have for where the pointer is, with the step and the limits.
    if (mDrag.kind == DragKind::System && mDrag.resize) {
        applyResizeDrag(QCursor::pos());
    }
    // Cleared before the signal and listeners run, so they find no drag in progress. Plain moves
    // send endResize too, matching the beginResize sent at the press.
    mDrag = Drag{};
    if (mEventReflector) {
        emit mEventReflector->endResize();
    }
    resizeEndListeners.notifyListeners();
}

void QmlView::mouseReleaseEvent(QMouseEvent* event) {
    // Covers system drags too, if the release does reach the view; the page does not get this
    // release.
    if (mDrag.kind != DragKind::None && event->button() == Qt::LeftButton) {
        event->accept();
        endDrag();
        return;
    }
    if (mEventReflector) {
        // Navigation buttons are reported on release, and the event still goes on to the page.
        if (event->button() == Qt::ForwardButton) {
            emit mEventReflector->mouseForwardButtonPressed();
        } else if (event->button() == Qt::BackButton) {
            emit mEventReflector->mouseBackButtonPressed();
        }
    }
    QQuickView::mouseReleaseEvent(event);
}

} // namespace vyx::services::windowing
