#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QUrl>

#include "ui/offscreen/IgoImage.h"

class QEvent;
class QGraphicsScene;
class QGraphicsView;
class QPainter;
class QTimer;
class QWebChannel;
class QWebEngineView;
class QWidget;

namespace vyx::services::windowing {
class IIgoView;
}

namespace vyx::services::qtUtils {

class IOffscreenRender {
public:
    virtual ~IOffscreenRender() = default;
    virtual void updateImage() = 0;
    virtual std::shared_ptr<QImage> render() = 0;
};

// Renders a web page offscreen for the in-game overlay: a web view in a scene that is never shown,
// painted into an image on a timer whose period follows how fast frames are taken, composed with an
// optional caption bar and close button. Qt main thread only.
class SpaOffscreenRender : public QObject, public IOffscreenRender {
    Q_OBJECT
public:
    SpaOffscreenRender(const QUrl& url, QSize overlaySize, QSize pageSize, int alignment,
                       QWebChannel* channel, windowing::IIgoView* owner, float zoomFactor);
    ~SpaOffscreenRender() override;

    void setCaptionBar(int height, std::function<bool()> onClose);
    void setPaintCallback(std::function<void(std::shared_ptr<QImage>, QPainter&)> callback);
    // Null when the renderer could not be set up; such a renderer never composes.
    std::shared_ptr<QImage> render() override;
    // Routes mouse, wheel and key input into the page; true when it was taken.
    bool handleInput(QEvent* event);

    bool canCompose() const { return mComposed != nullptr; }
    bool isLoaded() const { return mLoaded; }
    int64_t refreshInterval() const { return mRefreshInterval; }
    QPoint pageOffset() const { return mPageOffset; }
    QRect closeSquare() const { return mCloseSquare; }
    bool closeHovered() const { return mCloseHovered; }
    QWebEngineView* webView() const { return mWebView.get(); }

public slots:
    void onViewLoaded();
    void updateImage() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QList<QWidget*> childWidgets() const;
    bool forwardToInputChild(QEvent* event);
    int captionHeight() const;

    std::unique_ptr<QWebEngineView> mWebView;
    std::unique_ptr<QGraphicsScene> mScene;
    std::unique_ptr<QGraphicsView> mGraphicsView;
    std::unique_ptr<QTimer> mTimer;
    int64_t mRefreshInterval = 20;
    int64_t mAdjustmentRate = 10;
    int64_t mMinInterval = 15;
    int64_t mMaxInterval = 25;
    int32_t mInputChildIndex = 1;
    int32_t mOffsetChildIndex = 0;
    std::shared_ptr<QImage> mFrame;
    bool mCaptionEnabled = false;
    bool mCloseHovered = false;
    bool mLoaded = false;
    QRect mCloseSquare;
    std::function<bool()> mOnClose;
    QSize mOverlaySize;
    std::shared_ptr<QImage> mComposed;
    QPoint mPageOffset;
    int mAlignment = 0;
    windowing::IIgoView* mOwner;
    std::unique_ptr<FrameStopwatch> mStopwatch;
    std::function<void(std::shared_ptr<QImage>, QPainter&)> mPaintCallback;
    QPoint mChildOffset;
    bool mFiltering = false;
};

} // namespace vyx::services::qtUtils
