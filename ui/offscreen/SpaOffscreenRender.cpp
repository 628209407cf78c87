/*
 * Keeps a web view in a scene and turns it into overlay frames. A finished load starts a timer,
 * whose ticks paint the view's child widgets into mFrame and mark the owner dirty. render()
 * composes mFrame into mComposed, with the caption bar if one is set, and retunes the timer from
 * the time between its calls. handleInput() goes the other way and moves overlay coordinates into
 * page coordinates before an event reaches a child widget. mPageOffset and mChildOffset serve both
 * directions, so painting and hit testing must change together.
 */
#include "ui/offscreen/SpaOffscreenRender.h"

#include <QCoreApplication>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QQuickWidget>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWheelEvent>

#include "foundation/diagnostics/Diagnostics.h"
#include "shell/config/ConfigSystem.h"
#include "ui/offscreen/OffscreenRules.h"
#include "ui/windowing/IIgoView.h"

namespace vyx::services::qtUtils {

namespace {

int64_t setting(const char* key, int defaultValue) {
    return settings::gConfigSystem != nullptr ? settings::gConfigSystem->getInt(key, defaultValue)
                                              : defaultValue;
}

bool isMouseEvent(const QEvent* event) {
    const QEvent::Type t = event->type();
    return t == QEvent::MouseButtonPress || t == QEvent::MouseButtonRelease || t == QEvent::MouseMove;
}

bool isKeyEvent(const QEvent* event) {
    return event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease;
}

// Single-axis delta of a wheel event, delivered vertically.
QWheelEvent verticalWheel(const QWheelEvent& source, const QPointF& position) {
    const QPoint angle = source.angleDelta();
    // The vertical axis wins when both are set. A purely horizontal turn of (120, 0) is delivered
    // as (0, 120), and a second pass through here leaves that unchanged.
    const int delta = angle.y() != 0 ? angle.y() : angle.x();
    const QPoint pixel = source.pixelDelta();
    const int pixelDelta = pixel.y() != 0 ? pixel.y() : pixel.x();
    return QWheelEvent(position, source.globalPosition(), QPoint(0, pixelDelta), QPoint(0, delta),
                       source.buttons(), source.modifiers(), Qt::NoScrollPhase, false);
}

// Paints a texture-backed child (the page's compositor output) as well as plain widgets.
void paintChild(QPainter& painter, QWidget* child, const QPoint& at) {
    if (auto* quick = qobject_cast<QQuickWidget*>(child)) {
        painter.drawImage(at, quick->grabFramebuffer());
        return;
    }
    child->render(&painter, at, QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
}

} // namespace

SpaOffscreenRender::SpaOffscreenRender(const QUrl& url, QSize overlaySize, QSize pageSize, int alignment,
                                       QWebChannel* channel, windowing::IIgoView* owner, float zoomFactor)
    : mOverlaySize(overlaySize), mAlignment(alignment), mOwner(owner) {
    mAdjustmentRate = setting("igo.frameTimeAdjustmentRate", 10);
    mMinInterval = setting("igo.minRefreshIntervalMillis", 15);
    mMaxInterval = setting("igo.maxRefreshIntervalMillis", 25);

    mScene = std::make_unique<QGraphicsScene>();
    mGraphicsView = std::make_unique<QGraphicsView>(mScene.get());
    mWebView = std::make_unique<QWebEngineView>();
    mScene->addWidget(mWebView.get());
    mWebView->setZoomFactor(zoomFactor);
    mWebView->resize(pageSize);
    mWebView->load(url);
    if (channel != nullptr) {
        mWebView->page()->setWebChannel(channel);
    }
    mWebView->show();

    const QList<QWidget*> children = childWidgets();
    // Measured once, after show(). updateImage() and forwardToInputChild() keep using this offset
    // even if the child moves later.
    if (mOffsetChildIndex < children.size()) {
        mChildOffset = children.at(mOffsetChildIndex)->pos() - mWebView->pos();
    }
    mFrame = std::make_shared<QImage>(pageSize, QImage::Format_ARGB32);
    mFrame->fill(Qt::transparent);

    // On failure mComposed and mStopwatch stay null, which is how canCompose() and render()
    // recognise a renderer that was not set up.
    if (!connect(mWebView.get(), &QWebEngineView::loadFinished, this, &SpaOffscreenRender::onViewLoaded)) {
        foundation::LogAssumptionFailure("connectionResult",
                                         "Connecting loadFinished signal failed! There is an issue with web "
                                         "view in SPA offscreen rendering.");
        return;
    }
    if (mOwner != nullptr) {
        mOwner->webEngineView = mWebView.get();
    }
    mWebView->installEventFilter(this);
    mPageOffset = alignedPageOffset(mOverlaySize, pageSize, mAlignment);
    mComposed = std::make_shared<QImage>(mOverlaySize, QImage::Format_ARGB32_Premultiplied);
    // Black at 204 of 255, or 80 percent opacity. render() does not clear the image, so this
    // dimming stays around the page.
    mComposed->fill(QColor(0, 0, 0, 204));
    mStopwatch = std::make_unique<FrameStopwatch>();
    mStopwatch->start();
}

SpaOffscreenRender::~SpaOffscreenRender() {
    // The timer goes first because a tick runs updateImage(), which needs the web view.
    if (mTimer) {
        mTimer->stop();
    }
    mTimer.reset();
    // The owner may point to another view by now, so only a pointer to this one is cleared.
    if (mOwner != nullptr && mOwner->webEngineView == mWebView.get()) {
        mOwner->webEngineView = nullptr;
    }
    if (mWebView) {
        mWebView->removeEventFilter(this);
    }
    // The view must go before the scene. An embedded widget and its scene proxy delete each other,
    // so a scene destroyed first would take the view with it and leave mWebView dangling. The
    // default member order would do just that.
    mWebView.reset();
    mGraphicsView.reset();
    mScene.reset();
}

QList<QWidget*> SpaOffscreenRender::childWidgets() const {
    return mWebView->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
}

void SpaOffscreenRender::setCaptionBar(int height, std::function<bool()> onClose) {
    mCaptionEnabled = true;
    mOnClose = std::move(onClose);
    const int frameWidth = mFrame->width();
    // QRect includes both corners, hence the -1. With the page at (100, 50), a frame 800 wide and
    // height 32, the square runs from (868, 50) to (899, 81) and is 32 by 32.
    mCloseSquare = QRect(QPoint(mPageOffset.x() + frameWidth - height, mPageOffset.y()),
                         QPoint(mPageOffset.x() + frameWidth - 1, mPageOffset.y() + height - 1));
}

void SpaOffscreenRender::setPaintCallback(std::function<void(std::shared_ptr<QImage>, QPainter&)> callback) {
    mPaintCallback = std::move(callback);
}

int SpaOffscreenRender::captionHeight() const {
    // Zero without a caption bar, so drawing and input can add or subtract it unconditionally.
    return mCaptionEnabled ? mCloseSquare.height() : 0;
}

// Runs after each finished load, reloads included. The new timer replaces and destroys the
// previous one, so a single timer drives updateImage().
void SpaOffscreenRender::onViewLoaded() {
    auto timer = std::make_unique<QTimer>();
    if (!connect(timer.get(), &QTimer::timeout, this, &SpaOffscreenRender::updateImage)) {
        foundation::LogAssumptionFailure("connectionResult",
                                         "Connecting timeout signal from the QTimer object failed.");
    } else {
        timer->start(static_cast<int>(mRefreshInterval));
    }
    mTimer = std::move(timer);
    mLoaded = true;
}

void SpaOffscreenRender::updateImage() {
    {
        QPainter painter(mFrame.get());
        const QList<QWidget*> children = childWidgets();
        for (int i = 0; i < children.size(); ++i) {
            QWidget* child = children.at(i);
            child->show();
            // Children after the offset child are shifted by mChildOffset, the same shift
            // forwardToInputChild() applies to its hit area.
            const QPoint at = child->pos() + (i > mOffsetChildIndex ? mChildOffset : QPoint());
            paintChild(painter, child, at);
        }
    }
    if (mOwner != nullptr) {
        mOwner->frameDirty = true;
    }
}

std::shared_ptr<QImage> SpaOffscreenRender::render() {
    if (!mComposed || !mStopwatch) {
        return nullptr;
    }
    // The watch is restarted only at the end of this method, so the measured gap in milliseconds
    // leaves out the time spent composing.
    mStopwatch->stop();
    const auto measured = static_cast<int64_t>(mStopwatch->elapsed() / 1000000U);
    {
        QPainter painter(mComposed.get());
        const int caption = captionHeight();
        // The caption bar takes precedence over the paint callback. Until the page has loaded,
        // neither is used and the plain frame is drawn.
        if (mCaptionEnabled && mLoaded) {
            const QRect band(mPageOffset.x(), mPageOffset.y(), mFrame->width(), mCloseSquare.height());
            const QColor bandColor(29, 32, 51, 255);
            painter.fillRect(band, bandColor);
            painter.setPen(bandColor);
            painter.drawRect(band);
            painter.setPen(QPen(mCloseHovered ? QColor(Qt::white) : QColor(Qt::lightGray)));
            const int s = std::min(mCloseSquare.width(), mCloseSquare.height());
            // The cross spans a third of the square around its centre: for a side of 32, t is 10
            // and h is 5.
            const int t = s / 3;
            const int h = t / 2;
            const QPoint c = mCloseSquare.center();
            painter.drawLine(c.x() - h, c.y() - h, c.x() - h + t, c.y() - h + t);
            painter.drawLine(c.x() - h, c.y() - h + t, c.x() - h + t, c.y() - h);
            painter.drawImage(QPoint(mPageOffset.x(), mPageOffset.y() + caption), *mFrame);
        } else if (mPaintCallback && mLoaded) {
            mPaintCallback(mFrame, painter);
        } else {
            painter.drawImage(QPoint(mPageOffset.x(), mPageOffset.y() + caption), *mFrame);
        }
    }
    mRefreshInterval =
        nextRefreshInterval(mRefreshInterval, measured, mAdjustmentRate, mMinInterval, mMaxInterval);
    // There is no timer before the first load. onViewLoaded() then starts with the interval
    // reached so far.
    if (mTimer) {
        mTimer->setInterval(static_cast<int>(mRefreshInterval));
    }
    mStopwatch->reset();
    mStopwatch->start();
    // The caller shares this image, and the next call draws into it again.
    return mComposed;
}

bool SpaOffscreenRender::handleInput(QEvent* event) {
    bool consumed = false;
    const int caption = captionHeight();
    std::unique_ptr<QWheelEvent> translatedWheel;
    QEvent* toSend = event;
    if (isMouseEvent(event)) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Taken before the event is rewritten, because mCloseSquare is in overlay coordinates.
        const QPoint pos = mouse->pos();
        if (event->type() == QEvent::MouseButtonRelease && mCaptionEnabled && mCloseSquare.contains(pos) &&
            mOnClose) {
            consumed = mOnClose();
        } else if (event->type() == QEvent::MouseMove) {
            mCloseHovered = mCaptionEnabled && mCloseSquare.contains(pos);
        }
        // With the page at (100, 50) and a caption of 32, a click at (150, 100) becomes (50, 18).
        // The caller's event itself is changed.
        mouse->setLocalPos(QPointF(pos.x() - mPageOffset.x(), pos.y() - mPageOffset.y() - caption));
    } else if (event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        const QPointF p = wheel->position();
        // The wheel event is rebuilt rather than modified, and translatedWheel keeps the copy
        // alive until sending is done.
        translatedWheel = std::make_unique<QWheelEvent>(
            verticalWheel(*wheel, QPointF(p.x() - mPageOffset.x(), p.y() - mPageOffset.y() - caption)));
        toSend = translatedWheel.get();
    }
    if (consumed) {
        return true;
    }
    if (forwardToInputChild(toSend)) {
        return true;
    }
    // Whatever the input child did not take, such as a click outside its area, goes to the offset
    // child in page coordinates.
    const QList<QWidget*> children = childWidgets();
    if (mWebView->page() != nullptr && mWebView->page()->view() != nullptr &&
        mOffsetChildIndex < children.size()) {
        return QCoreApplication::sendEvent(children.at(mOffsetChildIndex), toSend);
    }
    return false;
}

bool SpaOffscreenRender::forwardToInputChild(QEvent* event) {
    const QList<QWidget*> children = childWidgets();
    if (mInputChildIndex >= children.size()) {
        return false;
    }
    QWidget* child = children.at(mInputChildIndex);
    // The hit area is where updateImage() painted this child, not its own geometry.
    const QRect area = child->geometry().translated(mChildOffset);
    if (isMouseEvent(event)) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (!area.contains(mouse->pos())) {
            return false;
        }
        mouse->setLocalPos(mouse->localPos() - QPointF(area.topLeft()));
        QCoreApplication::sendEvent(child, mouse);
        // Reports the event as taken whatever the child answered, so handleInput() does not
        // deliver it a second time.
        return true;
    }
    if (event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (!area.contains(wheel->position().toPoint())) {
            return false;
        }
        QWheelEvent relative = verticalWheel(*wheel, wheel->position() - QPointF(area.topLeft()));
        QCoreApplication::sendEvent(child, &relative);
        return true;
    }
    if (isKeyEvent(event)) {
        QCoreApplication::sendEvent(child, event);
        return true;
    }
    return false;
}

bool SpaOffscreenRender::eventFilter(QObject* watched, QEvent* event) {
    // A key the page ignores comes back up to the web view: it must not go round again.
    if (watched == mWebView.get() && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() != 0 && !mFiltering) {
        // handleInput() sends synchronously, so an ignored key returns here while the flag is
        // still set and falls through to the default handling.
        mFiltering = true;
        const bool taken = handleInput(event);
        mFiltering = false;
        return taken;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace vyx::services::qtUtils
