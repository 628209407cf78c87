/*
 * Drives an overlay view without a visible desktop: the fixture creates a window from a QML
 * source, points its overlay at a local test page, and each test then creates the renderer itself.
 * Frames are polled while the Qt event loop runs, and single pixels tell what was painted. Mouse
 * events are handed straight to the view, and their effect is read from later frames or from the
 * renderer's state.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QQmlContext>
#include <QQuickView>
#include <QTest>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include "support/RecordingTelemetry.h"
#include "ui/offscreen/IgoImage.h"
#include "ui/offscreen/SpaOffscreenRender.h"
#include "ui/windowing/IIgoView.h"
#include "ui/windowing/IQmlView.h"
#include "ui/windowing/WindowFactory.h"

using namespace vyx::services;
using namespace vyx::services::windowing;

namespace {

const std::string kSource = VEY_TEST_SOURCE_DIR;

// Runs this thread's Qt events between checks, since loading and painting need them. The condition
// is checked before the deadline, so it runs at least once even with a timeout of 0.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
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

class PlainDelegate : public WindowDelegateBase {
public:
    using WindowDelegateBase::WindowDelegateBase;
};

// Reads rows of 4 bytes per pixel without padding: in a 400 wide image, row 150 starts at byte 150
// * 400 * 4 = 240000. There is no bounds check, so x and y must lie inside the image. Alpha is
// kept, so a match with QColor(0, 255, 0) also needs an opaque pixel.
QColor pixel(const std::shared_ptr<IImage>& image, int x, int y) {
    const auto* line =
        reinterpret_cast<const uint32_t*>(image->bits() + static_cast<size_t>(y) * image->width() * 4);
    return QColor::fromRgba(line[x]);
}

class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerBridgedEnums();
        auto config = std::make_unique<WebWindowConfiguration>();
        config->qmlSource =
            QUrl::fromLocalFile(QString::fromStdString(kSource + "/resources/common/qml/SpaWebView.qml"))
                .toString()
                .toStdString();
        config->windowFlags = static_cast<int32_t>(Qt::Window);
        window = createWindow(std::make_unique<PlainDelegate>(std::move(config)));
        igo = window->igoView();
        // A fatal failure here makes GoogleTest skip the test body, so the tests can use igo
        // without checking it.
        ASSERT_NE(igo, nullptr);
        igo->size = QSize(400, 300);
        igo->setUrl(
            QUrl::fromLocalFile(QString::fromStdString(kSource + "/tests/ui/overlay/pages/pattern.html"))
                .toString()
                .toStdString());
    }

    // Takes frames until one satisfies the check.
    std::shared_ptr<IImage> frameWhere(const std::function<bool(const std::shared_ptr<IImage>&)>& check) {
        std::shared_ptr<IImage> last;
        waitUntil([&] {
            if (auto frame = igo->takeFrame()) {
                last = frame;
                return check(frame);
            }
            return false;
        });
        return last;
    }

    void click(const QPoint& at) {
        QMouseEvent press(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        igo->handleInputEvent(&press);
        // The second button argument lists what is still held, which is nothing once the left
        // button is up.
        QMouseEvent release(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        igo->handleInputEvent(&release);
    }

    // Declared before the window, so it is installed first and outlives the window.
    vyx::test::RecordingTelemetry telemetry;
    std::unique_ptr<IWindow> window;
    // Not owned; it dangles once the window is gone.
    IIgoView* igo = nullptr;
};

TEST_F(OverlayTest, RendersThePageAndAForwardedClickChangesIt) {
    EXPECT_EQ(igo->takeFrame(), nullptr);
    EXPECT_FALSE(igo->containsPoint(QPoint(1, 1)));
    igo->createRenderer();
    ASSERT_NE(igo->renderer, nullptr);
    EXPECT_NE(igo->webEngineView, nullptr);
    // The right and bottom edges are exclusive: with a size of 400 by 300, (399, 299) is the last
    // point inside.
    EXPECT_TRUE(igo->containsPoint(QPoint(399, 299)));
    EXPECT_FALSE(igo->containsPoint(QPoint(400, 10)));

    // The page starts green on the left and red on the right; waiting for both skips frames taken
    // before it was painted.
    auto frame = frameWhere([](const std::shared_ptr<IImage>& f) {
        return pixel(f, 50, 150) == QColor(0, 255, 0) && pixel(f, 350, 150) == QColor(255, 0, 0);
    });
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width(), 400);
    EXPECT_EQ(frame->height(), 300);
    EXPECT_EQ(frame->sizeInBytes(), 400 * 300 * 4);
    EXPECT_EQ(pixel(frame, 50, 150), QColor(0, 255, 0));
    EXPECT_EQ(pixel(frame, 350, 150), QColor(255, 0, 0));
    // Nothing new was painted since: no frame.
    EXPECT_EQ(igo->takeFrame(), nullptr);
    // Disabled overlays hand out nothing.
    igo->enabled = false;
    // Marked dirty by hand, so that the null below comes from the disabled state and not from a
    // lack of new paint.
    igo->frameDirty = true;
    EXPECT_EQ(igo->takeFrame(), nullptr);
    igo->enabled = true;

    // Lands in the red half, yet the left half must turn blue too, so the change comes from the
    // page handling the click.
    click(QPoint(300, 150));
    frame =
        frameWhere([](const std::shared_ptr<IImage>& f) { return pixel(f, 50, 150) == QColor(0, 0, 255); });
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(pixel(frame, 50, 150), QColor(0, 0, 255));
    EXPECT_EQ(pixel(frame, 350, 150), QColor(0, 0, 255));
    const int64_t interval = igo->renderer->refreshInterval();
    EXPECT_GE(interval, 15);
    EXPECT_LE(interval, 25);
}

TEST_F(OverlayTest, CaptionBarAndCloseButton) {
    igo->createRenderer();
    int closes = 0;
    igo->showCaptionBar(30, [&] {
        ++closes;
        return true;
    });
    // The square is as wide as the bar is high and sits at the right edge: 400 - 30 = 370. QRect
    // includes both corner points, so this is 30 by 30.
    EXPECT_EQ(igo->renderer->closeSquare(), QRect(QPoint(370, 0), QPoint(399, 29)));
    auto frame = frameWhere([](const std::shared_ptr<IImage>& f) {
        return pixel(f, 5, 5) == QColor(29, 32, 51) && pixel(f, 50, 150) == QColor(0, 255, 0);
    });
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(pixel(frame, 5, 5), QColor(29, 32, 51));

    QMouseEvent hover(QEvent::MouseMove, QPoint(380, 10), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    igo->handleInputEvent(&hover);
    EXPECT_TRUE(igo->renderer->closeHovered());
    // The hover position was moved into page coordinates (below the caption bar).
    EXPECT_EQ(hover.localPos(), QPointF(380, -20));

    // Ten pixels left of the square, which starts at x = 370, so the callback must not run.
    QMouseEvent outside(QEvent::MouseButtonRelease, QPoint(360, 10), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    igo->handleInputEvent(&outside);
    EXPECT_EQ(closes, 0);
    QMouseEvent inside(QEvent::MouseButtonRelease, QPoint(380, 10), Qt::LeftButton, Qt::NoButton,
                       Qt::NoModifier);
    EXPECT_TRUE(igo->handleInputEvent(&inside));
    EXPECT_EQ(closes, 1);
}

TEST_F(OverlayTest, RendererGoesWithItsView) {
    igo->createRenderer();
    igo->destroyRenderer();
    EXPECT_EQ(igo->renderer, nullptr);
    EXPECT_EQ(igo->webEngineView, nullptr);
    EXPECT_EQ(igo->takeFrame(), nullptr);
    igo->showCaptionBar(30, [] { return true; }); // nothing without a renderer
    // Without a renderer this only has to return without crashing.
    igo->setFocus();
    // A second renderer shows that the view can be used again, and leaves a live one for the
    // window's destruction to clean up.
    igo->createRenderer();
    window.reset(); // destroys the overlay view and its renderer first
}

} // namespace
