#include "connect/app/ConnectViewDelegate.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QQmlContext>
#include <QQuickView>
#include <QThread>

#include "connect/messages/AppMessages.h"
#include "foundation/core/QueuedCall.h"
#include "foundation/logging/Log.h"
#include "foundation/messaging/Mailbox.h"
#include "foundation/messaging/Message.h"
#include "shell/app/DisplayLoss.h"
#include "ui/windowing/IQmlView.h"
#include "ui/windowing/WindowConfiguration.h"
#include "ui/windowing/WindowFactory.h"

namespace vyx::apps {

namespace {

std::unique_ptr<services::windowing::IWindowConfiguration> mainWindowConfiguration() {
    auto config = std::make_unique<services::windowing::WebWindowConfiguration>();
    config->x = 0;
    config->y = 0;
    config->minimumWidth = config->maximumWidth = config->width = ConnectViewDelegate::kWidth;
    config->minimumHeight = config->maximumHeight = config->height = ConnectViewDelegate::kHeight;
    config->scale = 1.0F;
    config->windowFlags = ConnectViewDelegate::kWindowFlags;
    config->qmlSource = "qrc:/qml/SpaWebView.qml";
    // Opaque white where the page gives no background of its own.
    config->backgroundColor = 0xFFFFFFFFU;
    config->title = "Client_Window_Title";
    return config;
}

// The last reference to the window may drop on any thread that held the message (router, kernel);
// a Qt window is deleted only on the main thread.
void deleteOnMainThread(services::windowing::IWindow* window) {
    if (displayLost()) {
        // Left to the process's end: its destructor would wait for window-system threads that met
        // the broken connection and now wait for that end themselves.
        return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        delete window;
        return;
    }
    // The raw pointer crosses the event queue; the main thread owns it from here.
    (void)vyx::foundation::postQueued(app, [window] { delete window; });
}

} // namespace

ConnectViewDelegate::ConnectViewDelegate() : WindowDelegateBase(mainWindowConfiguration()) {}

void ConnectViewDelegate::configureBindingsPreCreation(services::windowing::IQmlView& view) {
    mQuickView = view.quickView();
    if (mQuickView != nullptr) {
        mQuickView->rootContext()->setContextProperty(QStringLiteral("QuickView"), mQuickView);
    }
}

void openMainWindow(foundation::messaging::Mailbox& outbox) {
    services::windowing::registerBridgedEnums();
    std::shared_ptr<services::windowing::IWindow> window(
        services::windowing::createWindow(std::make_unique<ConnectViewDelegate>()).release(),
        &deleteOnMainThread);
    if (!outbox.post(foundation::messaging::makeMessage(domain::messages::ui::MainWindowReady{window}))) {
        // Nobody can reach the window without the message; it closes with the local reference.
        VYX_LOG_ERROR("MainWindowReady could not be posted: the Outbox is full");
    }
}

} // namespace vyx::apps
