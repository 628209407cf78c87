/*
 * Loads real pages from a local web server into web windows and checks what comes back through the
 * web channel, the page title, the telemetry and the listeners. A page reports its progress in its
 * title, which the tests poll while they keep the event loop running. The profile test needs fresh
 * processes, so it starts this same program again with a filter for one test and steers that child
 * through environment variables. The child prints one result line, which the parent compares as
 * text.
 */
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQmlContext>
#include <QQuickItem>
#include <QTest>
#include <QWebEngineUrlRequestInterceptor>
#include <QtWebEngine/QQuickWebEngineProfile>

#include <gtest/gtest.h>

#include "shell/config/ConfigSystem.h"
#include "support/RecordingLogger.h"
#include "support/RecordingTelemetry.h"
#include "support/TempDir.h"
#include "ui/jsinterop/IProxy.h"
#include "ui/windowing/IIgoView.h"
#include "ui/windowing/IWebView.h"
#include "ui/windowing/QmlView.h"
#include "ui/windowing/QmlWebView.h"
#include "ui/windowing/WebProfileHooks.h"
#include "ui/windowing/WindowFactory.h"

using namespace vyx::services;
using namespace vyx::services::windowing;

namespace {

const std::string kSource = VEY_TEST_SOURCE_DIR;

// Polls a condition on the user-interface thread while events keep flowing, since a plain sleep
// would stop the very work being waited for. The condition is tested before the clock, so one that
// already holds succeeds even with a timeout of 0. The result is false once the deadline has
// passed.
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

// The local web server, serving a copy of the test pages with qwebchannel.js beside them.
class WebServer {
public:
    // Returns only after the server has printed its port or 30 s have passed. Nothing is thrown on
    // failure; the port stays 0, which a test can check before it builds an address.
    WebServer() {
        // QFile::copy does not create folders, so the root has to exist before the pages are
        // copied.
        QDir().mkpath(QString::fromStdString(mRoot.path()));
        for (const char* page : {"bridge.html", "closes.html"}) {
            QFile::copy(QString::fromStdString(kSource + "/tests/ui/web/pages/" + page),
                        QString::fromStdString(mRoot.file(page)));
        }
        // The script comes out of the Qt resources of the web channel module, so the pages use the
        // version that belongs to the linked Qt.
        QFile::copy(QStringLiteral(":/qtwebchannel/qwebchannel.js"),
                    QString::fromStdString(mRoot.file("qwebchannel.js")));
        mProcess.start(QStringLiteral("/usr/bin/python3"),
                       {QString::fromStdString(kSource + "/tests/ui/web/server.py"),
                        QString::fromStdString(mRoot.path())});
        // The first line of the server's output is the port number as text. A line that is no
        // number also leaves 0, because toInt answers 0 on failure.
        if (mProcess.waitForReadyRead(30000)) {
            mPort = QString::fromLatin1(mProcess.readLine()).trimmed().toInt();
        }
    }
    ~WebServer() {
        // The process is ended and waited for here, before the members go, so it no longer serves
        // from the folder when mRoot is destroyed.
        mProcess.kill();
        mProcess.waitForFinished(5000);
    }
    // The path must begin with a slash, as it is put straight after the port.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(mPort) + path;
    }
    int port() const { return mPort; }

private:
    vyx::test::TempDir mRoot;
    QProcess mProcess;
    int mPort = 0;
};

// An object published to the page. The page reaches it through the invokable call, and the signal
// goes the other way. Because the class declares Q_OBJECT in a source file, the generated
// WebTest.moc has to be included at the end.
class TestProxy : public QObject, public jsinterop::IProxy {
    Q_OBJECT
public:
    explicit TestProxy(std::string name = "testProxy") : mName(std::move(name)) {}
    std::string name() const override { return mName; }
    // Keeps both arguments in one string, so that one comparison checks text, number and their
    // conversion: "hello" and 42 become "hello/42".
    Q_INVOKABLE void call(const QString& text, int number) {
        calls.push_back(text.toStdString() + "/" + std::to_string(number));
    }
    std::vector<std::string> calls;

signals:
    void notified(const QString& text);

private:
    std::string mName;
};

std::string spaPage() {
    return QUrl::fromLocalFile(QString::fromStdString(kSource + "/resources/common/qml/SpaWebView.qml"))
        .toString()
        .toStdString();
}

// Adds nothing to the base delegate; it serves the tests that need no hooks of their own.
class PlainDelegate : public WindowDelegateBase {
public:
    using WindowDelegateBase::WindowDelegateBase;
};

// Builds a window around the SPA page without showing it, so a test can attach its listeners
// before calling showWindow. The configuration passes to the delegate and the delegate to the
// window, which leaves the caller with the window alone to keep alive.
std::unique_ptr<IWindow> webWindow(const std::string& url,
                                   std::vector<std::shared_ptr<jsinterop::IProxy>> proxies) {
    auto config = std::make_unique<WebWindowConfiguration>();
    config->qmlSource = spaPage();
    config->width = 640;
    config->height = 480;
    config->windowFlags = static_cast<int32_t>(Qt::Window);
    config->url = url;
    config->proxies = std::move(proxies);
    return createWindow(std::make_unique<PlainDelegate>(std::move(config)));
}

// Looks the web view up by its object name inside the loaded page. The page must have loaded,
// since its root object is used directly; the result is null when no child has that name.
QObject* webItem(IWindow& window) {
    return window.qmlView()->quickView()->rootObject()->findChild<QObject*>(QStringLiteral("webEngineView"));
}

// Gives an empty string while there is no web view, so a polling condition simply stays false.
QString pageTitle(IWindow& window) {
    QObject* item = webItem(window);
    return item != nullptr ? item->property("title").toString() : QString();
}

// Each test gets its own server process and its own telemetry recorder, so counts start from zero.
// The enum registration is done once, before the first test creates a window.
class WebTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { registerBridgedEnums(); }
    vyx::test::RecordingTelemetry telemetry;
    WebServer server;
};

TEST_F(WebTest, PagePublishedObjectsAndSignalsThroughTheWebChannel) {
    ASSERT_NE(server.port(), 0);
    vyx::test::RecordingLogger logger;
    auto proxy = std::make_shared<TestProxy>();
    // Shares the name of the first proxy. The first one given keeps the name, the second is logged
    // and must receive no call from the page.
    auto duplicate = std::make_shared<TestProxy>();
    auto window = webWindow(server.url("/bridge.html"), {proxy, duplicate});
    ASSERT_NE(window->webView(), nullptr);
    ASSERT_NE(window->igoView(), nullptr);
    EXPECT_EQ(logger.count("Failed to register proxy. Proxy testProxy already exists"), 1U);
    // The listener is added before the window is shown, so that the first status of the load is
    // recorded too.
    std::vector<std::string> statuses;
    (void)window->webView()->pageLoadingStatusListeners.addListener(
        [&](std::string s) { statuses.push_back(s); });
    window->showWindow();

    // The first page of the program starts the web engine's processes, which under a fully loaded
    // machine (the whole suite in parallel under the sanitizers) has taken longer than 30 s.
    ASSERT_TRUE(waitUntil([&] { return !proxy->calls.empty(); }, 120000))
        << "title '" << pageTitle(*window).toStdString() << "' url " << window->webView()->url()
        << " statuses " << statuses.size() << " script "
        << QFile::exists(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    EXPECT_EQ(proxy->calls, (std::vector<std::string>{"hello/42"}));
    EXPECT_TRUE(duplicate->calls.empty());
    // A signal is not kept for later receivers. The title says when the page has connected its
    // handler; a signal emitted earlier would be lost and the wait for "got:ping" would time out.
    ASSERT_TRUE(waitUntil([&] { return pageTitle(*window) == QStringLiteral("connected"); }));
    emit proxy->notified(QStringLiteral("ping"));
    EXPECT_TRUE(waitUntil([&] { return pageTitle(*window) == QStringLiteral("got:ping"); }))
        << pageTitle(*window).toStdString();

    EXPECT_EQ(window->webView()->url(), server.url("/bridge.html"));
    // The load event may arrive after the page's script has already run, so it is waited for
    // before the statuses are compared.
    ASSERT_TRUE(waitUntil([&] { return !telemetry.named("hwin.wfrm.load").empty(); }));
    EXPECT_EQ(telemetry.named("hwin.wfrm.redy").size(), 1U);
    // Just the first and last status are fixed, which leaves room for others between them.
    ASSERT_GE(statuses.size(), 2U);
    EXPECT_EQ(statuses.front(), "started");
    EXPECT_EQ(statuses.back(), "succeeded");

    // A reload starts again without a new request: no second "redy".
    window->webView()->reload();
    ASSERT_TRUE(waitUntil([&] { return telemetry.named("hwin.wfrm.load").size() == 2U; }));
    EXPECT_EQ(telemetry.named("hwin.wfrm.redy").size(), 1U);
}

TEST_F(WebTest, APageThatClosesItselfClosesTheWindowAndTellsTheListeners) {
    auto window = webWindow(server.url("/closes.html"), {});
    int closes = 0;
    (void)window->closeListeners.addListener([&] { ++closes; });
    window->showWindow();
    EXPECT_TRUE(waitUntil([&] { return closes == 1; }));
    EXPECT_FALSE(window->qmlView()->quickView()->isVisible());
}

// Stand-in for the online services' interceptor: applies the image-host rule only.
class ImageHeaderInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    void interceptRequest(QWebEngineUrlRequestInfo& info) override { addImageResolutionHeader(info); }
};

TEST_F(WebTest, ImageRequestsAskForTheResolutionThroughTheProfileHooks) {
    // The hooks below refer to these locals, so they are declared outside the inner block and
    // outlive the window made in it.
    ImageHeaderInterceptor interceptor;
    int attached = 0;
    int disconnected = 0;
    // The first hook counts how often a profile is attached, the second installs the interceptor
    // on it, and the third counts the disconnect when the window goes.
    setWebProfileHooks(WebProfileHooks{
        [&](QQuickWebEngineProfile*) { ++attached; },
        [&](QQuickWebEngineProfile* profile) { profile->setUrlRequestInterceptor(&interceptor); },
        [&] { ++disconnected; }});
    {
        // The mixed case in the host checks that the image-host rule ignores case. The title then
        // tells which header value arrived with the image request.
        auto window = webWindow(server.url("/headers/IMAGES.Quarro.veyland.test/x.png"), {});
        window->showWindow();
        EXPECT_TRUE(waitUntil([&] { return pageTitle(*window) == QStringLiteral("img:1080"); }))
            << pageTitle(*window).toStdString();
        // The second address is loaded in the same window, so the hooks must not run again:
        // attached is still 1 afterwards.
        window->webView()->setUrl(server.url("/headers/other.example/x.png"));
        EXPECT_TRUE(waitUntil([&] { return pageTitle(*window) == QStringLiteral("img:none"); }))
            << pageTitle(*window).toStdString();
        EXPECT_EQ(attached, 1);
        auto* profile = webItem(*window)->property("profile").value<QQuickWebEngineProfile*>();
        ASSERT_NE(profile, nullptr);
        EXPECT_EQ(profile->persistentCookiesPolicy(), QQuickWebEngineProfile::NoPersistentCookies);
        // The interceptor is a local object while the profile may live on, so it is taken off
        // before it can be left dangling.
        profile->setUrlRequestInterceptor(nullptr);
    }
    EXPECT_EQ(disconnected, 1);
    // The hooks are kept outside this test and hold references to its locals; empty ones replace
    // them before those locals go.
    setWebProfileHooks({});
}

// One run of the profile test: started as a child process by ProfileRunsTest.
TEST_F(WebTest, ProfileRun) {
    const char* profileDir = std::getenv("VEY_UI_PROFILE_DIR");
    if (profileDir == nullptr) {
        GTEST_SKIP() << "started by ProfileRunsTest only";
    }
    settings::ConfigSystem config;
    // The global points at a local object, so it is set back to null before the test ends.
    settings::gConfigSystem = &config;
    // Without the variable the flag is not set at all and the program's default applies, which is
    // a different case from "false".
    if (const char* clear = std::getenv("VEY_UI_CLEAR_CACHE")) {
        config.set("flags.clearQTWebCacheOnStart", std::string(clear), settings::ConfigScope::Application);
    }
    // The folder has to be set before the first window is created, because the wipe must hit the
    // test's folder.
    QQuickWebEngineProfile::defaultProfile()->setPersistentStoragePath(QString::fromUtf8(profileDir));
    // The marker is an ordinary file in the profile folder: if it has vanished, the folder was
    // wiped.
    const QString marker = QString::fromUtf8(profileDir) + QStringLiteral("/marker");
    const bool markerBefore = QFile::exists(marker);

    // The page path must be in the environment as well, because a null pointer cannot become a
    // string; runProfileChild sets both variables.
    auto window = webWindow(server.url(std::getenv("VEY_UI_PROFILE_PATH")), {});
    window->showWindow();
    // The first page of a new process starts the web engine's own processes: slow on a busy machine.
    ASSERT_TRUE(waitUntil([&] { return pageTitle(*window).startsWith(QStringLiteral("cookie")); }, 90000));
    const bool markerAfterFirst = QFile::exists(marker);
    // A second window in the same process leaves the folder alone.
    QDir().mkpath(QString::fromUtf8(profileDir));
    // The first window may have removed the marker, so it is written again to see whether the
    // second window wipes once more. It also stays behind for the next run on this folder.
    QFile file(marker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    auto second = webWindow(server.url("/cookies"), {});
    const bool markerAfterSecond = QFile::exists(marker);
    // The parent searches for "RESULT " and compares the rest of the line literally, so the
    // wording and the order of the fields must match the expected strings in ProfileRunsTest.
    std::printf("RESULT title=%s before=%d afterFirst=%d afterSecond=%d\n",
                pageTitle(*window).toStdString().c_str(), markerBefore, markerAfterFirst, markerAfterSecond);
    settings::gConfigSystem = nullptr;
}

// A new process is needed for each run, since in-memory cookies and the once-per-run wipe would
// otherwise carry over. The return value is the child's result line without its prefix.
std::string runProfileChild(const std::string& dir, const std::string& path, const char* clear) {
    QProcess child;
    // Starts from the parent's environment, so the child keeps the search paths and settings it
    // needs, and adds the test's variables.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VEY_UI_PROFILE_DIR"), QString::fromStdString(dir));
    env.insert(QStringLiteral("VEY_UI_PROFILE_PATH"), QString::fromStdString(path));
    if (clear != nullptr) {
        env.insert(QStringLiteral("VEY_UI_CLEAR_CACHE"), QString::fromLatin1(clear));
    }
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=WebTest.ProfileRun")});
    // The limit is longer than the 90 s the child itself waits for its page, so a slow page
    // normally fails in the child. A child that cannot be started is reported as a timeout too.
    if (!child.waitForFinished(120000)) {
        child.kill();
        return "timeout";
    }
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    // The prefix is 7 characters long and the result ends at the line break. Without a result line
    // the whole output is returned, so that the failed comparison shows what the child printed.
    const int at = out.indexOf(QStringLiteral("RESULT "));
    return at >= 0 ? out.mid(at + 7).section(QLatin1Char('\n'), 0, 0).toStdString() : out.toStdString();
}

TEST(ProfileRunsTest, CookiesStayInMemoryAndTheCacheIsWipedOncePerRun) {
    vyx::test::TempDir dir;
    const std::string profile = dir.file("profile");
    QDir().mkpath(QString::fromStdString(profile));
    // Planted once so that the first run sees before=1. Later runs find the marker that the child
    // before them wrote.
    QFile marker(QString::fromStdString(profile + "/marker"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();

    // First run: the stored data goes once; the page gets a cookie.
    EXPECT_EQ(runProfileChild(profile, "/setcookie", nullptr),
              "title=cookie-set before=1 afterFirst=0 afterSecond=1");
    // Second run on the same folder: the cookie was never written to disk; the folder is wiped again.
    EXPECT_EQ(runProfileChild(profile, "/cookies", nullptr),
              "title=cookies:none before=1 afterFirst=0 afterSecond=1");
    // With the flag off the stored data stays.
    EXPECT_EQ(runProfileChild(profile, "/cookies", "false"),
              "title=cookies:none before=1 afterFirst=1 afterSecond=1");
}

} // namespace

#include "WebTest.moc"
