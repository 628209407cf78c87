#include "ui/windowing/WindowFactory.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include "shell/app/Application.h"
#include "ui/windowing/BridgedEnums.h"
#include "ui/windowing/QmlView.h"
#include "ui/windowing/QmlWebIgoView.h"
#include "ui/windowing/QmlWebView.h"
#include "ui/windowing/QmlWindow.h"
#include "ui/zentha/Registration.h"

namespace vyx::services::windowing {

namespace {

// Every program that makes windows links this file, so both happen before its application object
// exists: the design-system modules are registered when the shell creates that object, and the web
// engine of the pages finds GL contexts it can share.
[[maybe_unused]] const bool gUiHostingPrepared = [] {
    apps::setZenthaQmlTypeRegistration(&zentha::registerZenthaQmlTypes);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return true;
}();

void attachWebAndOverlayViews(QmlWindow& window) {
    window.attachWebView(std::make_unique<QmlWebView>(*window.view()));
    window.attachIgoView(std::make_unique<QmlWebIgoView>(window.view()));
}
} // namespace

std::unique_ptr<QmlWindow> makeQmlWindow(std::unique_ptr<QmlView> view) {
    return std::make_unique<QmlWindow>(std::move(view));
}

std::unique_ptr<IWindow> createWindow(std::unique_ptr<IWindowDelegate> delegate,
                                      WindowAttachments attachments) {
    std::unique_ptr<QmlWindow> window = makeQmlWindow(std::make_unique<QmlView>(std::move(delegate)));
    if (attachments == WindowAttachments::WebAndOverlay) {
        attachWebAndOverlayViews(*window);
    }
    window->init(false);
    return window;
}

void registerBridgedEnums() {
    static const QString kOnlyEnums = QStringLiteral("Error: only enums");
    qmlRegisterUncreatableMetaObject(qml::bridgedEnums::staticMetaObject, "QmlBridgedEnums", 1, 0,
                                     "BridgedEnums", kOnlyEnums);
    qmlRegisterUncreatableType<qml::QmlMenu>("QmlMenuEnum", 1, 0, "MenuActions", kOnlyEnums);
}

} // namespace vyx::services::windowing
