// The consent flow in this process: the page (the one the program ships) driven with the mouse,
// the upload and the launch helper replaced by recorders.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "crashreporter/MainFlow.h"
#include "support/RecordingLogger.h"

namespace {

using vyx::apps::FlowInterface;
using vyx::apps::MainFlow;

// Runs the Qt event loop until done() holds, and returns false once the timeout has passed. The
// condition is tested before the clock, so one that already holds passes without handling any
// event.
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

// The first visible QQuickView among the top-level windows, or null while none is up; SetUp polls
// it until the page appears.
QQuickView* shownView() {
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
        if (auto* view = qobject_cast<QQuickView*>(w); view != nullptr && view->isVisible()) {
            return view;
        }
    }
    return nullptr;
}

// Clicks the middle of the page's item with this objectName; the view must have its root object
// loaded. A missing item ends only this helper, not the calling test, which then goes on to its
// own waits and checks.
void clickItem(QQuickView* view, const char* objectName) {
    QQuickItem* item = view->rootObject()->findChild<QQuickItem*>(objectName);
    ASSERT_NE(item, nullptr) << objectName;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// Each test gets a fresh fixture, so the counts start at zero. The hooks hold a pointer to the
// fixture and must be cleared before it goes.
class ConsentFlow : public ::testing::Test {
protected:
    void SetUp() override {
        vyx::apps::detail::resetFlowGuards();
        vyx::apps::detail::setUploadHook([this] { ++uploads; });
        vyx::apps::detail::setLaunchHelperHook([this](const std::string& args) {
            launches.push_back(args);
            return true;
        });
        flow = std::make_unique<MainFlow>();
        ASSERT_TRUE(flow->init());
        flow->start();
        // The page counts as up only when the view is visible and its root object exists, because
        // clickItem looks for items below that object.
        ASSERT_TRUE(waitUntil([] { return shownView() != nullptr && shownView()->rootObject() != nullptr; }));
        view = shownView();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    }
    void TearDown() override {
        // The flow goes first, while the recorders are still in place, and events it left behind
        // run before the hooks are cleared; an upload or launch on its way out thus ends in the
        // recorders.
        flow.reset();
        QCoreApplication::processEvents();
        vyx::apps::detail::setUploadHook(nullptr);
        vyx::apps::detail::setLaunchHelperHook(nullptr);
    }

    vyx::test::RecordingLogger log;
    std::unique_ptr<MainFlow> flow;
    QQuickView* view = nullptr;
    int uploads = 0;
    std::vector<std::string> launches;
};

TEST(FlowInterface, SettersNotifyOnlyOnAChange) {
    FlowInterface flowInterface;
    QSignalSpy stage(&flowInterface, &FlowInterface::stageChanged);
    QSignalSpy send(&flowInterface, &FlowInterface::sendCrashReportChanged);
    // A null string and false are the values a new object already holds, so neither setter may
    // signal.
    flowInterface.setStage(QString());
    flowInterface.setSendCrashReport(false);
    EXPECT_EQ(stage.count(), 0);
    EXPECT_EQ(send.count(), 0);
    flowInterface.setStage(QStringLiteral("showProgressView"));
    flowInterface.setStage(QStringLiteral("showProgressView"));
    flowInterface.setSendCrashReport(true);
    flowInterface.setSendCrashReport(true);
    EXPECT_EQ(stage.count(), 1);
    EXPECT_EQ(send.count(), 1);
    EXPECT_EQ(flowInterface.property("stage").toString(), QStringLiteral("showProgressView"));
    EXPECT_TRUE(flowInterface.property("sendCrashReport").toBool());
}

TEST_F(ConsentFlow, WindowIsFixedAndTheBoxStartsClearedInTheEuropeanUnion) {
    EXPECT_EQ(view->minimumSize(), QSize(594, 430));
    EXPECT_EQ(view->maximumSize(), QSize(594, 430));
    EXPECT_EQ(view->size(), QSize(594, 430));
    EXPECT_FALSE(flow->flowInterface().sendCrashReport());
    EXPECT_TRUE(log.contains("Belongs to European Union ? yes => clear 'send data' checkbox"));
}

TEST_F(ConsentFlow, ConsentThroughThePageUploadsOnceAndQuits) {
    clickItem(view, "consentBox");
    // The click has to travel through the page into the flow interface; leaving earlier could
    // record a missing consent.
    ASSERT_TRUE(waitUntil([&] { return flow->flowInterface().sendCrashReport(); }));
    clickItem(view, "leaveButton");
    ASSERT_TRUE(waitUntil([&] { return uploads == 1; }));
    EXPECT_FALSE(view->isVisible());
    EXPECT_EQ(flow->flowInterface().stage(), QStringLiteral("showProgressView"));
    EXPECT_TRUE(log.contains("User's selection on sending crash report: [YES]"));
    EXPECT_TRUE(launches.empty());
}

// Both requests come in before the test lets the event loop run, so the flow itself has to drop
// the second one.
TEST_F(ConsentFlow, RestartAskedTwiceStartsTheHelperOnceAndUploadsAtMostOnce) {
    flow->flowInterface().setSendCrashReport(true);
    flow->flowInterface().restartAppClicked();
    flow->flowInterface().restartAppClicked();
    QCoreApplication::processEvents();
    // Comparing the whole list checks the argument and the number of launches together.
    EXPECT_EQ(launches, std::vector<std::string>{"-restartBgs"});
    EXPECT_EQ(uploads, 1);
}

TEST_F(ConsentFlow, LeavingWithoutConsentOrClosingThePageUploadsNothing) {
    clickItem(view, "closeButton");
    ASSERT_TRUE(waitUntil([&] { return log.contains("User's selection on sending crash report: [NO]"); }));
    EXPECT_TRUE(log.contains("window closed by the page, leaving."));
    EXPECT_FALSE(view->isVisible());
    EXPECT_EQ(uploads, 0);
    // A later exit from the page changes nothing.
    flow->flowInterface().exitClicked();
    // Lets whatever the late exit queued run before the counts are read again.
    QCoreApplication::processEvents();
    EXPECT_EQ(uploads, 0);
    EXPECT_TRUE(launches.empty());
}

} // namespace
