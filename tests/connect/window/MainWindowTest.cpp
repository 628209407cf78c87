#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QPointer>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickView>

#include "connect/app/ConnectViewDelegate.h"
#include "connect/messages/AppMessages.h"
#include "foundation/messaging/Mailbox.h"
#include "foundation/messaging/Message.h"
#include "ui/windowing/IQmlView.h"
#include "ui/windowing/IWindow.h"

using namespace vyx;
using domain::messages::ui::MainWindowReady;
using foundation::messaging::MessagePtr;
using foundation::messaging::payloadOf;

namespace {

// Opens the main window as the connect component does and takes the message it posted.
MessagePtr openAndTake() {
    foundation::messaging::Mailbox outbox("connect-out", 32);
    apps::openMainWindow(outbox);
    std::vector<MessagePtr> posted = outbox.takeAll();
    EXPECT_EQ(posted.size(), 1u);
    return posted.empty() ? nullptr : posted.front();
}

bool waitUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

TEST(MainWindow, CreatedFromTheFactoryAndPublished) {
    MessagePtr message = openAndTake();
    const MainWindowReady* ready = payloadOf<MainWindowReady>(message);
    ASSERT_NE(ready, nullptr);
    ASSERT_TRUE(ready->window);
    ASSERT_NE(ready->window->qmlView(), nullptr);
    QQuickView* view = ready->window->qmlView()->quickView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->source(), QUrl("qrc:/qml/SpaWebView.qml"));
    EXPECT_EQ(view->status(), QQuickView::Ready);
    EXPECT_NE(view->rootObject(), nullptr);
    EXPECT_EQ(view->rootContext()->contextProperty("QuickView").value<QObject*>(), view);
    // Fixed size: the window cannot be resized.
    EXPECT_EQ(view->minimumSize(), QSize(594, 430));
    EXPECT_EQ(view->maximumSize(), QSize(594, 430));
    EXPECT_NE(ready->window->webView(), nullptr);
    // Not shown until someone needs it (the sign-in pages).
    EXPECT_FALSE(view->isVisible());
}

TEST(MainWindow, LivesAsLongAsTheMessageAndDiesOnTheUiThread) {
    MessagePtr message = openAndTake();
    const MainWindowReady* ready = payloadOf<MainWindowReady>(message);
    ASSERT_NE(ready, nullptr);
    QPointer<QQuickView> view = ready->window->qmlView()->quickView();
    std::weak_ptr<services::windowing::IWindow> weak = ready->window;
    std::shared_ptr<services::windowing::IWindow> subscriberCopy = ready->window;
    message.reset();
    EXPECT_FALSE(weak.expired());

    // The last holder lets go on another thread (a kernel or the router): the window goes on the
    // UI thread, at its next turn of the event loop.
    std::thread kernel([copy = std::move(subscriberCopy)]() mutable { copy.reset(); });
    kernel.join();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(view.isNull());
    EXPECT_TRUE(waitUntil([&] { return view.isNull(); }));
}

} // namespace
