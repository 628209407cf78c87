/*
 * Drives real windows on an X display and checks how the window, its view, the delegate and the
 * QML page act together. Most tests build a window from a shared configuration through the
 * fixture, show it at a known place and then compare geometry, listener calls and counters kept by
 * the page. Input comes either as real pointer input from an external tool, which a window manager
 * can see too, or as events sent straight to the view. Since the window system answers later,
 * results are polled while events are processed; a short fixed wait is used where nothing should
 * happen.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QScreen>
#include <QTest>

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/RecordingLogger.h"
#include "support/RecordingTelemetry.h"
#include "ui/windowing/QmlView.h"
#include "ui/windowing/QmlWebView.h"
#include "ui/windowing/QmlWindow.h"
#include "ui/windowing/WindowFactory.h"

// POSIX leaves the declaration of this variable to the program; it is passed on so that the
// pointer tool finds the same display.
extern char** environ;

using namespace vyx::services::windowing;

namespace {

std::string pageUrl(const std::string& name) {
    return QUrl::fromLocalFile(
               QString::fromStdString(std::string(VEY_TEST_SOURCE_DIR) + "/tests/ui/window/qml/" + name))
        .toString()
        .toStdString();
}

// Keeps processing events while it polls, because geometry, exposure and drawing reach the window
// through the event loop. The condition is tested before the deadline, so a state that already
// holds is accepted at once.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 15000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

// Records the hooks it sees in a shared journal.
class TestDelegate : public WindowDelegateBase {
public:
    // The journal is shared and not owned, since the delegate is destroyed by the window while the
    // test still wants to read the entries. The name tells the entries of several delegates apart.
    TestDelegate(std::unique_ptr<QmlWindowConfiguration> config,
                 std::shared_ptr<std::vector<std::string>> journal, std::string name)
        : WindowDelegateBase(std::move(config)), mJournal(std::move(journal)), mName(std::move(name)) {}
    // Records when the window lets go of its delegate, which the delegate exchange test compares
    // with the hooks of the new one.
    ~TestDelegate() override { mJournal->push_back(mName + ":destroyed"); }

    // Runs before the page is created, the moment at which a context property has to exist for the
    // page's first bindings to see it. The first test reads it back through "quickViewName".
    void configureBindingsPreCreation(IQmlView& view) override {
        mJournal->push_back(mName + ":pre");
        view.quickView()->rootContext()->setContextProperty(QStringLiteral("QuickView"), view.quickView());
    }
    void configureBindingsPostCreation(IQmlView&) override { mJournal->push_back(mName + ":post"); }

private:
    std::shared_ptr<std::vector<std::string>> mJournal;
    std::string mName;
};

// The common starting point of the tests. The place, the size and the limits return as literal
// numbers in the expectations, so a change here has to be carried through there.
std::unique_ptr<WebWindowConfiguration> pageConfig(const std::string& page) {
    auto config = std::make_unique<WebWindowConfiguration>();
    config->qmlSource = pageUrl(page);
    config->x = 100;
    config->y = 80;
    config->width = 480;
    config->height = 320;
    config->minimumWidth = 200;
    config->minimumHeight = 150;
    config->maximumWidth = 1000;
    config->maximumHeight = 800;
    config->windowFlags = static_cast<int32_t>(Qt::Window);
    config->title = "Test_Title";
    // Red is in the lowest byte and alpha in the highest. Read in Qt's usual ARGB order the same
    // number would be blue, so a mix-up of the two orders shows.
    config->backgroundColor = 0xFF0000FFU;
    return config;
}

// Each test gets a fresh journal, telemetry recorder and logger, made before the test body runs,
// so they also catch what happens while a window is being created.
class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { registerBridgedEnums(); }

    // Asks for no attachments, so these windows come without a web view or an in-game overlay view
    // and need no web engine page.
    std::unique_ptr<IWindow> makeWindow(std::unique_ptr<WebWindowConfiguration> config,
                                        const std::string& name = "d") {
        return createWindow(std::make_unique<TestDelegate>(std::move(config), journal, name),
                            WindowAttachments::None);
    }

    // The cast is unchecked and relies on the factory making a QmlView. It must not be used after
    // releaseView, when qmlView() is null; a test that needs the view later fetches it first.
    static QmlView* viewOf(IWindow& window) { return static_cast<QmlView*>(window.qmlView()->quickView()); }

    // Shows the window at its configured place and waits until the window system put it there.
    static void showAt(IWindow& window, const QRect& rect) {
        window.showWindow();
        QmlView* view = viewOf(window);
        // An ASSERT leaves this helper only. The failure is recorded, but the calling test goes on
        // with its next line.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view, 15000));
        // Placed explicitly even when the configuration names the same rectangle, because a window
        // manager may have put the window elsewhere. The request is answered later, hence the
        // wait.
        view->setGeometry(rect);
        ASSERT_TRUE(waitUntil([&] { return view->geometry() == rect; }));
    }

    // Sends an event straight to the window, past the X server and any window manager. The local
    // position is worked out from the global one, so the two agree; the pointer itself does not
    // move.
    static void sendMouse(QWindow* window, QEvent::Type type, const QPoint& global, Qt::MouseButton button,
                          Qt::MouseButtons buttons) {
        const QPointF local = QPointF(global - window->geometry().topLeft());
        QMouseEvent event(type, local, local, QPointF(global), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &event);
    }

    static std::string num(int value) { return std::to_string(value); }

    // Real pointer input through the X server (the XTest extension), so that a window manager
    // sees it as a user's hand and takes over drags as it would on a desktop.
    static bool pointer(const std::vector<std::string>& args) {
        // The spawn call wants writable, null-terminated argument pointers. They point into
        // program and copy, which therefore have to live until the call is made.
        std::vector<char*> argv;
        std::string program = "xdotool";
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (std::string& arg : copy) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        // Returns an error number and not -1 on failure, so anything but 0 means that the tool did
        // not start.
        if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) {
            return false;
        }
        int status = 0;
        // Waits for the tool to end, so that calls follow one another in order. Success needs a
        // normal exit with status 0; the input may still be on its way to this program then.
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Presses the primary button at a global position of a caption bar or frame edge and waits
    // until the view started its drag.
    static bool pointerDown(QmlView* view, const QPoint& global) {
        // The counter is read before the press and compared relative to that, so the helper also
        // works for the second drag of a test.
        const int begins = view->rootObject()->property("resizeBegins").toInt();
        // The steps depend on each other: the press goes to wherever the pointer is, so it must
        // wait until the pointer has arrived.
        if (!pointer({"mousemove", num(global.x()), num(global.y())}) ||
            !waitUntil([&] { return QCursor::pos() == global; }) || !pointer({"mousedown", "1"})) {
            return false;
        }
        return waitUntil([&] { return view->rootObject()->property("resizeBegins").toInt() == begins + 1; });
    }

    // True when the tests run on a desktop with a window manager (see GuiTestMain).
    static bool underWindowManager() {
        // An empty variable counts as unset, the same test the program's entry point applies
        // before it starts a manager.
        const char* manager = std::getenv("VEY_TEST_WINDOW_MANAGER");
        return manager != nullptr && *manager != '\0';
    }

    // Moves the held pointer. Without a window manager the view follows it; with one the manager
    // may (a move or resize of its own) or may not (openbox leaves a drag asked for through
    // _NET_WM_MOVERESIZE alone when the client's press still holds the pointer) follow it.
    static bool pointerDragTo(QmlView* view, const QPoint& global) {
        const QRect before = view->geometry();
        // Going through a midpoint gives the drag two motions instead of one jump. From (250, 100)
        // to (310, 145) the pointer passes (280, 123).
        const QPoint mid = (QCursor::pos() + global) / 2;
        if (!pointer(
                {"mousemove", num(mid.x()), num(mid.y()), "mousemove", num(global.x()), num(global.y())}) ||
            !waitUntil([&] { return QCursor::pos() == global; })) {
            return false;
        }
        // A changed geometry shows that the view has begun to follow, not that it has arrived; the
        // tests poll for the final place themselves.
        return underWindowManager() || waitUntil([&] { return view->geometry() != before; });
    }

    std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
    vyx::test::RecordingTelemetry telemetry;
    vyx::test::RecordingLogger logger;
};

TEST_F(WindowTest, FactoryBuildsTheWindowFromTheDelegateAndThePageDraws) {
    auto window = makeWindow(pageConfig("CaptionPage.qml"));
    // No attachments were asked for, so both optional views must be absent.
    EXPECT_EQ(window->webView(), nullptr);
    EXPECT_EQ(window->igoView(), nullptr);
    QmlView* view = viewOf(*window);
    ASSERT_NE(view->rootObject(), nullptr);
    // The second entry appears once the page exists, so this also shows that the page has loaded.
    EXPECT_EQ(*journal, (std::vector<std::string>{"d:pre", "d:post"}));
    EXPECT_EQ(view->title(), QStringLiteral("Test_Title"));
    EXPECT_EQ(view->minimumSize(), QSize(200, 150));
    EXPECT_EQ(view->maximumSize(), QSize(1000, 800));
    EXPECT_EQ(view->rootObject()->property("quickViewName").toString(), QStringLiteral("set"));
    EXPECT_EQ(view->rootObject()->property("fullScreenState").toInt(), 3);
    EXPECT_EQ(view->rootObject()->property("signOutAction").toInt(), 6);
    // The page has no "backgroundColor": the configured colour (red in the lowest byte) is used.
    EXPECT_EQ(view->color(), QColor(255, 0, 0, 255));
    ASSERT_EQ(telemetry.named("hwin.qfrm.redy").size(), 1U);
    EXPECT_TRUE(telemetry.named("hwin.qfrm.redy")[0].attributes.contains("span"));

    showAt(*window, QRect(100, 80, 480, 320));
    QImage image;
    // The first frames may be empty or incomplete, so the window is grabbed until one point in the
    // caption bar and one in the body have their colours. The null test comes first, since an
    // empty image has no pixels to read.
    ASSERT_TRUE(waitUntil([&] {
        image = view->grabWindow();
        return !image.isNull() && image.pixelColor(20, 10) == QColor(0, 255, 0) &&
               image.pixelColor(200, 200) == QColor(0x20, 0x40, 0xc0);
    })) << "caption "
        << image.pixelColor(20, 10).name().toStdString() << " body "
        << image.pixelColor(200, 200).name().toStdString();
}

TEST_F(WindowTest, PageBackgroundColourWins) {
    auto window = makeWindow(pageConfig("BackgroundPage.qml"));
    // The configuration asks for red, so this colour can only come from the page.
    EXPECT_EQ(viewOf(*window)->color(), QColor(0xff, 0x80, 0x00));
}

TEST_F(WindowTest, CaptionDragMovesTheWindowAndEndsOnce) {
    auto window = makeWindow(pageConfig("CaptionPage.qml"));
    // Moving ends through the same listeners as resizing, so this counts the end of the caption
    // drag.
    int resizeEnds = 0;
    (void)window->resizeEndListeners.addListener([&] { ++resizeEnds; });
    QmlView* view = viewOf(*window);
    showAt(*window, QRect(100, 80, 480, 320));

    // The point is 150 across and 20 down inside the window, on the draggable part of the caption
    // bar.
    const QPoint start(100 + 150, 80 + 20);
    ASSERT_TRUE(pointerDown(view, start));
    ASSERT_TRUE(pointerDragTo(view, start + QPoint(60, 45)));
    // The button is still held, so no end may have been reported yet.
    EXPECT_EQ(resizeEnds, 0);
    ASSERT_TRUE(pointer({"mouseup", "1"}));
    // The end is seen whether the view or the window manager moved the window.
    EXPECT_TRUE(waitUntil([&] { return resizeEnds == 1; }));
    // A manager may leave the drag alone, so the exact place is checked without one: 100 + 60 =
    // 160 and 80 + 45 = 125.
    if (!underWindowManager()) {
        EXPECT_TRUE(waitUntil([&] { return view->position() == QPoint(160, 125); }))
            << view->position().x() << "," << view->position().y();
    }
    EXPECT_EQ(view->size(), QSize(480, 320));
    EXPECT_EQ(view->rootObject()->property("resizeBegins").toInt(), 1);
    EXPECT_EQ(view->rootObject()->property("resizeEnds").toInt(), 1);
    // Gives a second, unwanted end notice time to arrive before the count is compared again.
    QTest::qWait(50);
    EXPECT_EQ(resizeEnds, 1);

    // Outside the drag bounds the caption bar is the page's: no move.
    const QPoint moved = view->position();
    const QPoint outside = view->position() + QPoint(400, 20);
    // Press, move and release go out in one call, as pointerDown would wait for a drag that must
    // not start here.
    ASSERT_TRUE(pointer({"mousemove", num(outside.x()), num(outside.y()), "mousedown", "1", "mousemove",
                         num(outside.x() + 40), num(outside.y() + 40), "mouseup", "1"}));
    QTest::qWait(50);
    EXPECT_EQ(view->position(), moved);
    EXPECT_EQ(resizeEnds, 1);
    EXPECT_EQ(view->rootObject()->property("resizeBegins").toInt(), 1);
}

TEST_F(WindowTest, EdgeResizeSnapsAndKeepsTheLimits) {
    auto window = makeWindow(pageConfig("CaptionPage.qml"));
    int resizeEnds = 0;
    (void)window->resizeEndListeners.addListener([&] { ++resizeEnds; });
    QmlView* view = viewOf(*window);
    showAt(*window, QRect(100, 80, 480, 320));

    // Right edge, 50 pixels out.
    const QPoint right(100 + 480 - 2, 80 + 160);
    // The press is 2 pixels inside the right edge, within the frame that starts a resize instead
    // of a move.
    ASSERT_TRUE(pointerDown(view, right));
    ASSERT_TRUE(pointerDragTo(view, right + QPoint(50, 0)));
    ASSERT_TRUE(pointer({"mouseup", "1"}));
    EXPECT_TRUE(waitUntil([&] { return resizeEnds == 1; }));
    // The step depends on the scale of the screen, so the expected width is taken from the rule
    // and not written down. With step 1 the dragged width of 530 becomes 531, as half a step is
    // added before rounding.
    const int step = view->resizeStepPixels();
    const auto snapped =
        rules::snapSizingRect({100, 80, 100 + 480 + 50, 80 + 320}, rules::SizingEdge::Right, step);
    const QRect expected(100, 80, snapped.right - snapped.left, 320);
    EXPECT_TRUE(waitUntil([&] { return view->geometry() == expected; }))
        << view->geometry().width() << " expected " << expected.width();

    // Top-left corner dragged far inwards stops at the minimum size, the bottom-right corner fixed.
    const QRect before = view->geometry();
    const QPoint topLeft = before.topLeft() + QPoint(1, 1);
    // One pixel in from the corner lies in both the left and the top frame, so both edges follow
    // the pointer.
    ASSERT_TRUE(pointerDown(view, topLeft));
    ASSERT_TRUE(pointerDragTo(view, topLeft + QPoint(400, 300)));
    ASSERT_TRUE(pointer({"mouseup", "1"}));
    EXPECT_TRUE(waitUntil([&] { return resizeEnds == 2; }));
    // QRect's right() and bottom() are the last pixels inside, hence the + 1. From a rectangle at
    // (100, 80) of 531 x 320 the far corner is (631, 400), and the minimum size of 200 x 150 then
    // starts at (431, 250).
    const QRect small(before.right() + 1 - 200, before.bottom() + 1 - 150, 200, 150);
    EXPECT_TRUE(waitUntil([&] { return view->geometry() == small; }))
        << view->geometry().x() << "," << view->geometry().y() << " " << view->geometry().width() << "x"
        << view->geometry().height();
    EXPECT_EQ(view->rootObject()->property("resizeBegins").toInt(), 2);
    EXPECT_EQ(view->rootObject()->property("resizeEnds").toInt(), 2);
}

TEST_F(WindowTest, FixedSizeWindowCannotBeResized) {
    auto config = pageConfig("CaptionPage.qml");
    // Equal minimum and maximum sizes are what makes a window count as not resizable.
    config->minimumWidth = config->maximumWidth = 480;
    config->minimumHeight = config->maximumHeight = 320;
    auto window = makeWindow(std::move(config));
    QmlView* view = viewOf(*window);
    showAt(*window, QRect(100, 80, 480, 320));
    EXPECT_FALSE(view->isResizable());
    EXPECT_EQ(view->hitTestAt(QPoint(100 + 479, 80 + 319)), rules::HitTestCode::Border);
    const QPoint corner(100 + 479, 80 + 319);
    // Sent as plain events, because pointerDown would wait for a drag that must not begin.
    sendMouse(view, QEvent::MouseButtonPress, corner, Qt::LeftButton, Qt::LeftButton);
    sendMouse(view, QEvent::MouseMove, corner + QPoint(60, 60), Qt::NoButton, Qt::LeftButton);
    sendMouse(view, QEvent::MouseButtonRelease, corner + QPoint(60, 60), Qt::LeftButton, Qt::NoButton);
    QTest::qWait(50);
    EXPECT_EQ(view->geometry(), QRect(100, 80, 480, 320));
}

TEST_F(WindowTest, EveryCloseNotifiesTheListenersOnceBeforeTheWindowCloses) {
    auto window = makeWindow(pageConfig("CaptionPage.qml"));
    QmlView* view = viewOf(*window);
    showAt(*window, QRect(100, 80, 480, 320));
    int closes = 0;
    // Remembers whether the window was still visible inside the listener, which proves that the
    // listeners run before the window is hidden.
    bool visibleWhenCalled = false;
    (void)window->closeListeners.addListener([&] {
        ++closes;
        visibleWhenCalled = view->isVisible();
    });

    // The window's own operation.
    EXPECT_TRUE(window->closeWindow());
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(visibleWhenCalled);
    EXPECT_FALSE(view->isVisible());
    // The page is not told about a close that the program asked for; its counter rises only for
    // the close by the window system further down.
    EXPECT_EQ(view->rootObject()->property("closeRequests").toInt(), 0);

    // The page asks for it.
    window->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view, 15000));
    // Calls a function of the page by name. The call runs at once on this thread, so the count and
    // the visibility can be checked without waiting.
    ASSERT_TRUE(QMetaObject::invokeMethod(view->rootObject(), "closeWindow"));
    EXPECT_EQ(closes, 2);
    EXPECT_FALSE(view->isVisible());

    // The window system closes it: the page hears of it and the listeners still run, once.
    window->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view, 15000));
    QCloseEvent systemClose;
    // A closed window can be shown again, which lets one window go through all three ways of
    // closing. This event takes the path of a close from the desktop.
    QCoreApplication::sendEvent(view, &systemClose);
    EXPECT_EQ(closes, 3);
    EXPECT_EQ(view->rootObject()->property("closeRequests").toInt(), 1);
}

TEST_F(WindowTest, ShowStatesFromThePage) {
    auto window = makeWindow(pageConfig("CaptionPage.qml"));
    QmlView* view = viewOf(*window);
    showAt(*window, QRect(100, 80, 480, 320));
    // Here 3 enters full screen, 2 leaves a full-screen window as it is, and 0 brings back the
    // normal state. The middle call needs a short wait, since an unwanted change would come later.
    view->onShow(3);
    EXPECT_TRUE(waitUntil([&] { return view->windowStates().testFlag(Qt::WindowFullScreen); }));
    view->onShow(2);
    QTest::qWait(20);
    EXPECT_TRUE(view->windowStates().testFlag(Qt::WindowFullScreen));
    view->onShow(0);
    EXPECT_TRUE(waitUntil([&] { return view->windowStates() == Qt::WindowNoState; }));

    // The state is compared right after each call, so toggling must update it at once and not
    // after the window system's answer.
    window->toggleMinimized();
    EXPECT_TRUE(window->isMinimized());
    window->toggleMinimized();
    EXPECT_FALSE(window->isMinimized());
}

TEST_F(WindowTest, AltAloneReachesThePage) {
    auto window = makeWindow(pageConfig("CaptionPage.qml"));
    QmlView* view = viewOf(*window);
    showAt(*window, QRect(100, 80, 480, 320));
    // Sends key events straight to the view, so the test depends neither on keyboard focus nor on
    // a keyboard layout.
    auto key = [&](QEvent::Type type, int k, Qt::KeyboardModifiers mods) {
        QKeyEvent event(type, k, mods);
        QCoreApplication::sendEvent(view, &event);
    };
    // As the window system sends them: a modifier key's event carries the state before it.
    key(QEvent::KeyPress, Qt::Key_Alt, Qt::NoModifier);
    key(QEvent::KeyRelease, Qt::Key_Alt, Qt::AltModifier);
    EXPECT_EQ(view->rootObject()->property("altPresses").toInt(), 1);
    // Another key between the press and the release of Alt makes it a shortcut, so the page's
    // counter stays at 1.
    key(QEvent::KeyPress, Qt::Key_Alt, Qt::NoModifier);
    key(QEvent::KeyPress, Qt::Key_F, Qt::AltModifier);
    key(QEvent::KeyRelease, Qt::Key_F, Qt::AltModifier);
    key(QEvent::KeyRelease, Qt::Key_Alt, Qt::AltModifier);
    EXPECT_EQ(view->rootObject()->property("altPresses").toInt(), 1);
    // Alt held with Control is no menu key either.
    key(QEvent::KeyPress, Qt::Key_Alt, Qt::ControlModifier);
    key(QEvent::KeyRelease, Qt::Key_Alt, Qt::AltModifier | Qt::ControlModifier);
    EXPECT_EQ(view->rootObject()->property("altPresses").toInt(), 1);
}

TEST_F(WindowTest, SetDelegateReloadsOnlyWhenForced) {
    auto window = makeWindow(pageConfig("CaptionPage.qml"), "first");
    QmlView* view = viewOf(*window);
    // Kept for its identity: the same pointer afterwards means that the page was not loaded again.
    QQuickItem* root = view->rootObject();
    journal->clear();

    // Names another page on purpose. Without force the title is taken over while the old page
    // stays.
    auto second = pageConfig("NoSignalsPage.qml");
    second->title = "Second_Title";
    window->setDelegate(std::make_unique<TestDelegate>(std::move(second), journal, "second"), false);
    // The new delegate's hooks run before the old one is destroyed, so the page's bindings are
    // replaced while the old delegate still exists.
    EXPECT_EQ(*journal, (std::vector<std::string>{"second:pre", "second:post", "first:destroyed"}));
    EXPECT_EQ(view->rootObject(), root);
    EXPECT_EQ(view->title(), QStringLiteral("Second_Title"));

    journal->clear();
    window->setDelegate(std::make_unique<TestDelegate>(pageConfig("NoSignalsPage.qml"), journal, "third"),
                        true);
    EXPECT_EQ(*journal, (std::vector<std::string>{"third:pre", "third:post", "second:destroyed"}));
    ASSERT_NE(view->rootObject(), nullptr);
    EXPECT_NE(view->rootObject(), root);
    // The first page has this property and the new one does not, which confirms that the forced
    // exchange loaded the other page.
    EXPECT_FALSE(view->rootObject()->property("captionBarHeight").isValid());
    showAt(*window, QRect(100, 80, 480, 320));
    // No caption-bar properties: the top band below the frame is client area.
    EXPECT_EQ(view->hitTestAt(view->geometry().topLeft() + QPoint(100, 20)), rules::HitTestCode::Client);
}

TEST_F(WindowTest, ReleasedViewGoesLaterAndNoLongerCallsTheWindow) {
    auto window = makeWindow(pageConfig("CaptionPage.qml"));
    // This pointer becomes null when the view is destroyed, so the test can tell a view that still
    // lives from one that has gone.
    QPointer<QmlView> view = viewOf(*window);
    int closes = 0;
    (void)window->closeListeners.addListener([&] { ++closes; });
    window->releaseView();
    EXPECT_EQ(window->qmlView(), nullptr);
    EXPECT_EQ(window->delegate(), nullptr);
    ASSERT_FALSE(view.isNull());
    // The released view still works by itself, but its closing must not reach the window's
    // listeners.
    EXPECT_TRUE(view->closeWindow());
    EXPECT_EQ(closes, 0);
    window.reset();
    EXPECT_TRUE(waitUntil([&] {
        // Deferred deletions are not run by ordinary event processing outside an event loop, so
        // they are delivered by hand on each pass.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return view.isNull();
    }));
}

TEST_F(WindowTest, MissingPageLeavesTheWindowUninitialised) {
    auto config = pageConfig("DoesNotExist.qml");
    auto window = makeWindow(std::move(config));
    QmlView* view = viewOf(*window);
    EXPECT_EQ(view->rootObject(), nullptr);
    EXPECT_EQ(logger.count("[windowing] *** root object not found"), 1U);
    // The title is applied after the page has loaded, so a missing page leaves it empty; for the
    // same reason the journal holds the first hook and not the second.
    EXPECT_TRUE(view->title().isEmpty());
    EXPECT_EQ(*journal, (std::vector<std::string>{"d:pre"}));
    // Every later init tries the page again.
    window->init(false);
    EXPECT_EQ(logger.count("[windowing] *** root object not found"), 2U);
}

TEST_F(WindowTest, BridgedEnumsCannotBeCreated) {
    // Type registration holds for the whole process, so a new engine knows the modules that
    // SetUpTestSuite registered.
    QQmlEngine engine;
    for (const char* source :
         {"import QmlBridgedEnums 1.0\nBridgedEnums {}\n", "import QmlMenuEnum 1.0\nMenuActions {}\n"}) {
        QQmlComponent component(&engine);
        // The source is given as text. The address merely names it for messages and relative
        // imports, and no such file has to exist.
        component.setData(source, QUrl(QStringLiteral("file:///enums.qml")));
        std::unique_ptr<QObject> object(component.create());
        EXPECT_EQ(object, nullptr);
        EXPECT_TRUE(component.errorString().contains(QStringLiteral("Error: only enums")))
            << component.errorString().toStdString();
    }
}

TEST_F(WindowTest, GeometryRoundTripAndOutOfRangeScreen) {
    auto window = makeWindow(pageConfig("CaptionPage.qml"));
    QmlView* view = viewOf(*window);
    showAt(*window, QRect(100, 80, 480, 320));
    WindowGeometry g = window->windowGeometry();
    EXPECT_EQ(g.x, 100);
    EXPECT_EQ(g.y, 80);
    EXPECT_EQ(g.width, 480);
    EXPECT_EQ(g.height, 320);
    EXPECT_EQ(g.screenIndex, 0);
    // The size of the X screen that the program's entry point starts; a change there has to be
    // repeated here and in the centred position below.
    EXPECT_EQ(g.screenWidth, 1600);
    EXPECT_EQ(g.screenHeight, 1200);

    // Screen index 7 does not exist, so the whole geometry must be ignored, including the changed
    // x.
    WindowGeometry ignored = g;
    ignored.screenIndex = 7;
    ignored.x = 300;
    window->setWindowGeometry(ignored);
    QTest::qWait(20);
    EXPECT_EQ(view->geometry(), QRect(100, 80, 480, 320));

    // Taken on a screen of the same size but off its area: centred on the first screen.
    WindowGeometry off = g;
    // The window would end at 1500 + 480 = 1980, beyond the screen's 1600. Centring gives (1600 -
    // 480) / 2 = 560 and (1200 - 320) / 2 = 440.
    off.x = 1500;
    window->setWindowGeometry(off);
    EXPECT_TRUE(
        waitUntil([&] { return view->geometry() == QRect((1600 - 480) / 2, (1200 - 320) / 2, 480, 320); }));

    // Taken on a screen of another size: applied as given.
    WindowGeometry other = g;
    other.x = 1500;
    // The recorded screen width differs from the real 1600, so the position is not checked against
    // the screen and x stays 1500.
    other.screenWidth = 1920;
    window->setWindowGeometry(other);
    EXPECT_TRUE(waitUntil([&] { return view->geometry() == QRect(1500, 80, 480, 320); }));

    // No size: the configuration's place and size.
    window->setWindowGeometry(WindowGeometry{});
    EXPECT_TRUE(waitUntil([&] { return view->geometry() == QRect(100, 80, 480, 320); }));
}

} // namespace

namespace {

// Installs the filter on a plain object and reads from the delivery result whether an event was
// held back. Press and release of the right button are swallowed; the left button and a right
// double click pass through.
TEST(RightClickFilter, SwallowsOnlyTheRightButton) {
    vyx::services::windowing::DisableRightClickEventFilter filter;
    QObject target;
    target.installEventFilter(&filter);
    const struct {
        QEvent::Type type;
        Qt::MouseButton button;
        bool swallowed;
    } cases[] = {
        {QEvent::MouseButtonRelease, Qt::RightButton, true},
        {QEvent::MouseButtonPress, Qt::RightButton, true},
        {QEvent::MouseButtonRelease, Qt::LeftButton, false},
        {QEvent::MouseButtonPress, Qt::LeftButton, false},
        {QEvent::MouseButtonDblClick, Qt::RightButton, false},
    };
    for (const auto& c : cases) {
        QMouseEvent event(c.type, QPointF(5, 5), c.button, c.button, Qt::NoModifier);
        // A plain object takes no mouse events itself: delivery answers true only when swallowed.
        EXPECT_EQ(QCoreApplication::sendEvent(&target, &event), c.swallowed) << c.type << " " << c.button;
    }
}

} // namespace
