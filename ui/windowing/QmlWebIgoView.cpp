/*
 * Shows a web page as an overlay by rendering it offscreen and handing out finished frames. setUrl
 * stores the address in the QML context property "igoUrlStr" and createRenderer reads it back, so
 * setUrl has to come first, and a later change reaches the renderer only with the next
 * createRenderer. The renderer is the shared state: while it is null, no frame comes out, no point
 * counts as inside, and focus, caption and paint callback requests do nothing. Input marks the
 * frame dirty, and takeFrame turns a dirty frame into one image.
 */
#include "ui/windowing/QmlWebIgoView.h"

#include <QQmlContext>
#include <QQuickItem>
#include <QQuickView>
#include <QWebChannel>
#include <QWebEngineView>

#include "ui/offscreen/IgoImage.h"
#include "ui/offscreen/OffscreenRules.h"
#include "ui/offscreen/SpaOffscreenRender.h"
#include "ui/windowing/IQmlView.h"

namespace vyx::services::windowing {

namespace {
// Plain integer: touched on the Qt main thread only.
int32_t gNextIgoViewId = 2;
} // namespace

IIgoView::IIgoView(IQmlView* view) : id(gNextIgoViewId++), qmlView(view) {}

IIgoView::~IIgoView() = default;

QmlWebIgoView::QmlWebIgoView(IQmlView* view) : IIgoView(view) {}

QmlWebIgoView::~QmlWebIgoView() {
    // The renderer was given a pointer to this object. The member lives in the base class, so
    // without this reset it would be destroyed only after this class's part is gone.
    renderer.reset();
}

void QmlWebIgoView::init(bool) {}

void QmlWebIgoView::setUrl(const std::string& url) {
    if (qmlView != nullptr && qmlView->quickView() != nullptr) {
        qmlView->quickView()->rootContext()->setContextProperty(QStringLiteral("igoUrlStr"),
                                                                QString::fromLatin1(url.c_str()));
    }
}

void QmlWebIgoView::createRenderer() {
    QQuickView* view = qmlView != nullptr ? qmlView->quickView() : nullptr;
    if (view == nullptr) {
        return;
    }
    const QUrl url(view->rootContext()->contextProperty(QStringLiteral("igoUrlStr")).toString());
    QWebChannel* channel = nullptr;
    if (QQuickItem* root = view->rootObject()) {
        if (QObject* item = root->findChild<QObject*>(QStringLiteral("webEngineView"))) {
            channel = item->property("webChannel").value<QWebChannel*>();
        }
    }
    // Destroys the old renderer before building the new one; the assignment alone would keep both
    // alive for a moment.
    renderer.reset();
    renderer = std::make_unique<qtUtils::SpaOffscreenRender>(
        url, size, size, qtUtils::AlignHCenter | qtUtils::AlignVCenter, channel, this, zoomFactor);
}

void QmlWebIgoView::destroyRenderer() {
    renderer.reset();
}

std::shared_ptr<IImage> QmlWebIgoView::takeFrame() {
    // A renderer that could not be set up has nothing to compose.
    if (!renderer || !renderer->canCompose() || !frameDirty || !enabled) {
        return nullptr;
    }
    // Cleared before rendering, so a change flagged while render() runs is kept for the next call.
    frameDirty = false;
    const std::shared_ptr<QImage> composed = renderer->render();
    if (!composed) {
        return nullptr;
    }
    return std::make_shared<qtUtils::IgoImage>(*composed);
}

bool QmlWebIgoView::handleInputEvent(QEvent* event) {
    if (event == nullptr) {
        return false;
    }
    if (renderer) {
        frameDirty = true;
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
            return renderer->handleInput(event);
        default:
            break;
        }
    }
    return QObject::event(event);
}

bool QmlWebIgoView::containsPoint(const QPoint& point) {
    // The far edges are outside: a width of 800 accepts x from 0 to 799.
    return renderer && point.x() >= 0 && point.x() < size.width() && point.y() >= 0 &&
           point.y() < size.height();
}

uintptr_t QmlWebIgoView::nativeHandle() {
    if (renderer && renderer->webView() != nullptr) {
        return static_cast<uintptr_t>(renderer->webView()->winId());
    }
    if (qmlView != nullptr && qmlView->quickView() != nullptr) {
        return static_cast<uintptr_t>(qmlView->quickView()->winId());
    }
    return 0;
}

void QmlWebIgoView::setFocus() {
    if (renderer && renderer->webView() != nullptr) {
        renderer->webView()->setFocus(Qt::OtherFocusReason);
    }
}

void QmlWebIgoView::showCaptionBar(int height, std::function<bool()> onClose) {
    if (renderer) {
        renderer->setCaptionBar(height, std::move(onClose));
    }
}

void QmlWebIgoView::setPaintCallback(std::function<void(std::shared_ptr<QImage>, QPainter&)> callback) {
    // The callback is not kept here, so it must be set again after each createRenderer.
    if (renderer) {
        renderer->setPaintCallback(std::move(callback));
    }
}

} // namespace vyx::services::windowing
