#pragma once

#include <QObject>

#include "ui/windowing/IIgoView.h"

namespace vyx::services::windowing {

// The overlay view attached to Portavo's windows: renders the page named by the view's "igoUrlStr"
// offscreen, sharing the on-screen page's web channel.
class QmlWebIgoView : public QObject, public IIgoView {
    Q_OBJECT
public:
    explicit QmlWebIgoView(IQmlView* view);
    ~QmlWebIgoView() override;

    void init(bool force) override;
    void setUrl(const std::string& url) override;
    void createRenderer() override;
    void destroyRenderer() override;
    std::shared_ptr<IImage> takeFrame() override;
    bool handleInputEvent(QEvent* event) override;
    bool containsPoint(const QPoint& point) override;
    uintptr_t nativeHandle() override;
    void setFocus() override;
    void showCaptionBar(int height, std::function<bool()> onClose) override;
    void setPaintCallback(std::function<void(std::shared_ptr<QImage>, QPainter&)> callback) override;
};

} // namespace vyx::services::windowing
