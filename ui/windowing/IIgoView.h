#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QSize>

#include "ui/windowing/IImage.h"

class QEvent;
class QImage;
class QPainter;
class QPoint;
class QWebEngineView;

namespace vyx::services::qtUtils {
class SpaOffscreenRender;
}

namespace vyx::services::windowing {

class IQmlView;

// The in-game overlay's handle on a window: the overlay host sets the size and zoom, creates the
// renderer, polls frames and forwards input. Everything runs on the Qt main thread.
class IIgoView {
public:
    explicit IIgoView(IQmlView* view);
    virtual ~IIgoView();

    int32_t id;
    bool frameDirty = true;
    bool enabled = true;
    QWebEngineView* webEngineView = nullptr;
    float zoomFactor = 1.0F;
    QSize size{-1, -1};
    IQmlView* qmlView = nullptr;
    std::unique_ptr<qtUtils::SpaOffscreenRender> renderer;

    virtual void init(bool force) = 0;
    virtual void setUrl(const std::string& url) = 0;
    virtual void createRenderer() = 0;
    virtual void destroyRenderer() = 0;
    // A new frame, or empty while none is ready, the overlay is disabled or there is no renderer.
    virtual std::shared_ptr<IImage> takeFrame() = 0;
    virtual bool handleInputEvent(QEvent* event) = 0;
    virtual bool containsPoint(const QPoint& point) = 0;
    virtual uintptr_t nativeHandle() = 0;
    virtual void setFocus() = 0;
    virtual void showCaptionBar(int height, std::function<bool()> onClose) = 0;
    virtual void setPaintCallback(std::function<void(std::shared_ptr<QImage>, QPainter&)> callback) = 0;
};

} // namespace vyx::services::windowing
