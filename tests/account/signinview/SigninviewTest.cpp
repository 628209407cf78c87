// The sign-in and sign-out pages in real windows: a stand-in of the identity service's pages on
// loopback talks to the program through "authenticationJsHelper", as the service's pages do.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QQmlContext>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

#include "account/model/AuthMessages.h"
#include "account/signin/AuthCodeCoordinator.h"
#include "account/signin/AuthViewController.h"
#include "account/signin/LogoutCoordinator.h"
#include "foundation/core/WorkQueue.h"
#include "foundation/messaging/Mailbox.h"
#include "foundation/messaging/Message.h"
#include "shell/app/VersionInfo.h"
#include "shell/app/WindowTitle.h"
#include "shell/config/ConfigSystem.h"
#include "support/RecordingLogger.h"
#include "support/TempDir.h"
#include "ui/windowing/IQmlView.h"
#include "ui/windowing/IWindow.h"
#include "ui/windowing/WindowFactory.h"
#include "ui/windowing/WindowMessages.h"

using namespace vyx;
using services::settings::ConfigScope;
using services::settings::ConfigSystem;

namespace {

// The build passes the source directory in as a macro; the script of the page server is found
// below it.
const std::string kSource = VEY_TEST_SOURCE_DIR;

// The local static registers the queue once per process, however many tests ask for it. Its items
// are taken and run by pump(), on the test's own thread.
foundation::WorkQueueHandle kernelQueue() {
    static const bool ready = foundation::initWorkQueues({{"kernel0", 0}});
    (void)ready;
    return foundation::WorkQueueHandle::fromName("kernel0");
}

// Runs the Python script as a child process over a temporary directory and learns the port from
// the first line it prints. A port of 0 means that the server did not come up.
class PageServer {
public:
    PageServer() {
        // Qt's own channel script is copied out of the resources before the server starts, so that
        // it is already in the served directory when a page asks for it.
        QFile::copy(QStringLiteral(":/qtwebchannel/qwebchannel.js"),
                    QString::fromStdString(mRoot.file("qwebchannel.js")));
        mProcess.start(QStringLiteral("/usr/bin/python3"),
                       {QString::fromStdString(kSource + "/tests/account/signinview/signin_pages.py"),
                        QString::fromStdString(mRoot.path())});
        // If nothing arrives within 30 seconds, or the line is no number, the port stays 0 and
        // SetUp stops the test.
        if (mProcess.waitForReadyRead(30000)) {
            mPort = QString::fromLatin1(mProcess.readLine()).trimmed().toInt();
        }
    }
    ~PageServer() {
        mProcess.kill();
        // Waits for the child to end before the members go, so the directory is not removed under
        // a running server.
        mProcess.waitForFinished(5000);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(mPort); }
    int port() const { return mPort; }

private:
    // Declared before the process, and therefore destroyed after it.
    test::TempDir mRoot;
    QProcess mProcess;
    int mPort = 0;
};

// Wires both coordinators to one mailbox and one work queue and records what their listeners
// report. Nothing advances on its own: a test makes a request and then calls pump() until the
// recorded state shows the result.
class SignInViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, but TearDown still runs, with both
        // coordinators null.
        ASSERT_NE(server.port(), 0);
        services::settings::gConfigSystem = &config;
        config.set("app.login.url", server.base(), ConfigScope::Application);
        config.set("app.clientId", "gui-client", ConfigScope::Application);
        AuthCodeCoordinator::Services services;
        services.pcSign = [] { return std::string("gui-pc-sign"); };
        // Expected back as fr_FR inside the codes, which shows that the language was mapped on its
        // way to the page.
        services.language = [] { return std::string("fr"); };
        authCode = std::make_unique<AuthCodeCoordinator>(inbox, services);
        authCode->setWorkQueue(kernelQueue());
        logout = std::make_unique<LogoutCoordinator>(inbox);
        logout->setWorkQueue(kernelQueue());
        // Both listeners add to `codes`, but only the linking one fills `linkTypes`, which is how
        // the tests tell the two flows apart.
        authCode->addCodeObtainedListener([this](const AuthData& d) { codes.push_back(d); });
        authCode->addLinkCodeObtainedListener([this](const AuthData& d, AccountLinkingType t) {
            codes.push_back(d);
            linkTypes.push_back(t);
        });
        authCode->addAbortedListener([this] { ++aborts; });
        logout->addLogoutFinishedListener([this](LogoutResult r) { logouts.push_back(r); });
    }
    void TearDown() override {
        // The coordinators go first, then 100 ms of rounds let pending work and events finish
        // while the configuration is still published.
        authCode.reset();
        logout.reset();
        pump([] { return false; }, 100);
        services::settings::gConfigSystem = nullptr;
    }

    // One round of the kernel and the UI thread, until `done` or the time is up.
    bool pump(const std::function<bool()>& done, int ms = 120000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The condition is tested before the deadline, so a result that arrives in the last round
        // still counts, and one that already holds costs no round.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // Each round delivers messages first, then runs queued work, then updates the
            // coordinators, then lets Qt handle its events. Work queued while the taken items run
            // waits for the next round.
            inbox.dispatch();
            std::vector<foundation::WorkItem> items;
            kernelQueue().takeUpTo(items);
            for (auto& item : items) {
                item.execute();
            }
            // Tests and TearDown release the coordinators and keep pumping, so either may be null
            // here.
            if (authCode) {
                authCode->update();
            }
            if (logout) {
                logout->update();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // Keeps the loop from spinning, and also carries out deletions left to deleteLater.
            QTest::qWait(5);
        }
        return true;
    }

    PageServer server;
    ConfigSystem config;
    foundation::messaging::Mailbox inbox{"Authentication Component", 32};
    std::unique_ptr<AuthCodeCoordinator> authCode;
    std::unique_ptr<LogoutCoordinator> logout;
    // The listeners write here through `this`. These lists would be destroyed before the
    // coordinators, one more reason why TearDown releases those first.
    std::vector<AuthData> codes;
    std::vector<AccountLinkingType> linkTypes;
    std::vector<LogoutResult> logouts;
    int aborts = 0;
};

// Gives null while any link of the chain is still absent, so it can be polled from a pump()
// condition.
QQuickView* quickViewOf(components::auth::AuthViewController* view) {
    if (view == nullptr || view->window() == nullptr || view->window()->qmlView() == nullptr) {
        return nullptr;
    }
    return view->window()->qmlView()->quickView();
}

TEST_F(SignInViewTest, TheSignInPageInItsOwnWindowHandsTheCodeOver) {
    test::RecordingLogger logger;
    authCode->requestAuthCode(AuthCodeRequest{0, 0, ""});
    components::auth::AuthViewController* view = nullptr;
    // The condition stores the view as a side effect, so `view` is set once this passes.
    ASSERT_TRUE(pump([&] { return (view = authCode->view()) != nullptr; }));
    // Copied while the sign-in is under way, to compare with the verifier handed over together
    // with the code.
    const std::string verifier = authCode->codeVerifier();
    QQuickView* quick = quickViewOf(view);
    ASSERT_NE(quick, nullptr);
    // 0.9 of the 1600 x 1200 screen is more than the largest sign-in window: 496 x 840, centred.
    EXPECT_EQ(quick->geometry(), QRect(552, 180, 496, 840));
    EXPECT_TRUE(quick->isVisible());
    // The page's title bar reads the program's title and version.
    const apps::detail::WindowTitle title = apps::detail::windowTitleFor(apps::environmentName());
    EXPECT_FALSE(title.title.isEmpty());
    EXPECT_EQ(quick->rootContext()->contextProperty(QStringLiteral("AppTitle")).toString(), title.title);
    EXPECT_EQ(quick->rootContext()->contextProperty(QStringLiteral("ShowBetaTag")),
              QVariant(title.showBetaTag));
    EXPECT_EQ(quick->rootContext()->contextProperty(QStringLiteral("Version")).toString(),
              QString::fromUtf8(apps::getVersionInfo().version));

    // The first page of the program starts the web engine, which takes long on a loaded machine.
    ASSERT_TRUE(pump([&] { return !codes.empty(); }));
    EXPECT_EQ(codes[0].code, "gui-code-fr_FR-plain");
    EXPECT_EQ(codes[0].idToken, "h.e30.s");
    EXPECT_EQ(codes[0].codeVerifier, verifier);
    // 43 characters is the shortest verifier that PKCE permits.
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_TRUE(linkTypes.empty());
    // The page's NUX call may arrive later than the code, so it gets rounds of its own.
    EXPECT_TRUE(pump([&] { return logger.count("NUX begin step: welcome") == 1; }, 10000));
    EXPECT_EQ(authCode->stateName(), "idle");
}

TEST_F(SignInViewTest, PartnerLinkingAndSignOutInTheMainWindow) {
    // The main window: the pages take it over.
    class MainDelegate : public services::windowing::WindowDelegateBase {
    public:
        using WindowDelegateBase::WindowDelegateBase;
    };
    auto configuration = std::make_unique<services::windowing::WebWindowConfiguration>();
    configuration->qmlSource = "qrc:/qml/SpaWebView.qml";
    configuration->width = 800;
    configuration->height = 600;
    std::shared_ptr<services::windowing::IWindow> main =
        services::windowing::createWindow(std::make_unique<MainDelegate>(std::move(configuration)));
    ASSERT_TRUE(inbox.post(foundation::messaging::makeMessage(domain::messages::ui::MainWindowReady{main})));
    // Dispatched at once, so the main window is announced before the request below is made.
    inbox.dispatch();

    authCode->requestAuthCode(AuthCodeRequest{1, 1, "gui-partner-token"});
    components::auth::AuthViewController* view = nullptr;
    ASSERT_TRUE(pump([&] { return (view = authCode->view()) != nullptr; }));
    // Linking uses the announced window itself, where a plain sign-in opens its own.
    EXPECT_EQ(view->window(), main.get());
    ASSERT_TRUE(pump([&] { return !codes.empty(); }));
    EXPECT_EQ(codes[0].code, "gui-code-fr_FR-xbox");
    ASSERT_EQ(linkTypes.size(), 1u);
    EXPECT_EQ(linkTypes[0], AccountLinkingType::Xbox);
    EXPECT_FALSE(main->qmlView()->quickView()->isVisible()); // hidden once the page is done

    // Sign-out is asked for by message, so it starts only when pump() dispatches the mailbox.
    ASSERT_TRUE(
        inbox.post(foundation::messaging::makeMessage(domain::messages::auth::AccountLogoutRequest{})));
    ASSERT_TRUE(pump([&] { return !logouts.empty(); }));
    EXPECT_EQ(logouts[0], LogoutResult::Success);
    EXPECT_FALSE(main->qmlView()->quickView()->isVisible()); // the sign-out page is never shown
    // The coordinators are released first and their leftovers pumped out while the main window
    // still exists; only then is the window let go. The resets in TearDown then find null and do
    // nothing.
    authCode.reset();
    logout.reset();
    pump([] { return false; }, 200);
    main.reset();
}

TEST_F(SignInViewTest, ClosingThePagesWindowAbortsTheSignIn) {
    // Replaces the client id from SetUp before the request is made. The page must hand over no
    // code for this one, or the sign-in would end before the window is closed.
    config.set("app.clientId", "idle-client", ConfigScope::Application);
    authCode->requestAuthCode(AuthCodeRequest{0, 0, ""});
    components::auth::AuthViewController* view = nullptr;
    ASSERT_TRUE(pump([&] { return (view = authCode->view()) != nullptr; }));
    // A view can exist before its window is shown, so this waits for visibility before closing.
    ASSERT_TRUE(pump([&] { return quickViewOf(view) != nullptr && quickViewOf(view)->isVisible(); }));
    // Read before closing, because the view and its window may be gone once the abort has been
    // handled.
    const size_t listeners = view->window()->closeListeners.size();
    ASSERT_TRUE(view->window()->closeWindow());
    ASSERT_TRUE(pump([&] { return aborts == 1; }, 30000));
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(authCode->stateName(), "idle");
    EXPECT_GE(listeners, 1u);
}

} // namespace
