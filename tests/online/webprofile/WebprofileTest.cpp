// The cookie jar and the request interceptor on real web profiles. A restart of the profile is a
// second run of this program (started by the test with its own settings and user), so nothing the
// web engine keeps in memory carries over: only "cookie.ini" does.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QWebEngineCookieStore>
#include <QtWebEngine/QQuickWebEngineProfile>

#include <gtest/gtest.h>

#include "foundation/kvps/KVPs.h"
#include "foundation/paths/AppFolders.h"
#include "online/webprofile/CookieJar.h"
#include "online/webprofile/RememberedCookie.h"
#include "online/webprofile/WebEngineUrlRequestInterceptor.h"
#include "shell/config/ConfigLayers.h"
#include "shell/config/ConfigSystem.h"
#include "support/RecordingLogger.h"
#include "support/TempDir.h"
#include "ui/windowing/IQmlView.h"
#include "ui/windowing/IWebView.h"
#include "ui/windowing/IWindow.h"
#include "ui/windowing/WebProfileHooks.h"
#include "ui/windowing/WindowFactory.h"

using namespace vyx;
using namespace vyx::services::qtUtils;
using services::settings::ConfigScope;
using services::settings::ConfigSystem;

namespace {

const std::string kSource = VEY_TEST_SOURCE_DIR;

// Waits while running the Qt event loop, because page loads, title changes and cookie signals are
// delivered through it; a plain sleep on this thread would hold back the very thing being waited
// for. The condition is tested before the deadline, and a timeout returns false for the caller to
// assert on.
bool pumpUntil(const std::function<bool()>& done, int ms = 120000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

// Runs the page script as a child process for as long as the object lives. The script's first
// output line is read as its port, so the constructor blocks until the server has spoken. If
// nothing comes within 30 seconds, or the line is not a number, the port stays 0, and the tests
// check for that before they build a URL.
class PageServer {
public:
    PageServer() {
        mProcess.start(QStringLiteral("/usr/bin/python3"),
                       {QString::fromStdString(kSource + "/tests/online/webprofile/cookie_pages.py")});
        if (mProcess.waitForReadyRead(30000)) {
            mPort = QString::fromLatin1(mProcess.readLine()).trimmed().toInt();
        }
    }
    ~PageServer() {
        // The wait after the kill lets the process end before the QProcess member is destroyed.
        mProcess.kill();
        mProcess.waitForFinished(5000);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(mPort) + path;
    }
    int port() const { return mPort; }

private:
    QProcess mProcess;
    int mPort = 0;
};

class PlainDelegate : public services::windowing::WindowDelegateBase {
public:
    using WindowDelegateBase::WindowDelegateBase;
};

// Builds the window without showing it, so a caller can still add listeners before calling
// showWindow(). Anything the profile hooks need has to be installed before this call.
std::unique_ptr<services::windowing::IWindow> webWindow(const std::string& url) {
    auto config = std::make_unique<services::windowing::WebWindowConfiguration>();
    config->qmlSource = "qrc:/qml/SpaWebView.qml";
    config->width = 640;
    config->height = 480;
    config->windowFlags = static_cast<int32_t>(Qt::Window);
    config->url = url;
    return services::windowing::createWindow(std::make_unique<PlainDelegate>(std::move(config)));
}

// The title is how the tests read a page's findings: the test pages put what they saw into it. A
// view without the named item gives an empty title, which the polling callers simply take as not
// ready yet.
QString pageTitle(services::windowing::IWindow& window) {
    QObject* item =
        window.qmlView()->quickView()->rootObject()->findChild<QObject*>(QStringLiteral("webEngineView"));
    return item != nullptr ? item->property("title").toString() : QString();
}

// A file that cannot be opened gives an empty string, so callers can poll for content before the
// file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The jar and the interceptor installed as the program installs them.
struct InstalledProfileObjects {
    // The hooks capture this object, so it must stay in place and outlive the windows made under
    // it. Tests therefore declare it before their windows: locals are destroyed in reverse order,
    // and the last view can still reach the jar when it disconnects.
    InstalledProfileObjects() {
        setProcessCookieJar(&jar);
        setProcessUrlRequestInterceptor(&interceptor);
        services::windowing::setWebProfileHooks(services::windowing::WebProfileHooks{
            [this](QQuickWebEngineProfile* profile) { jar.attachProfile(profile); },
            [](QQuickWebEngineProfile* profile) { installUrlRequestInterceptor(profile); },
            [this] { jar.disconnectAll(); }});
    }
    ~InstalledProfileObjects() {
        // The hooks go first, so no view can call into the jar during the teardown. The default
        // profile then lets go of its interceptor while that member still exists, since members
        // are destroyed only after this body has run.
        services::windowing::setWebProfileHooks({});
        QQuickWebEngineProfile::defaultProfile()->setUrlRequestInterceptor(nullptr);
        setProcessUrlRequestInterceptor(nullptr);
        setProcessCookieJar(nullptr);
    }
    CookieJar jar;
    WebEngineUrlRequestInterceptor interceptor;
};

// One run of the program: started as a child by the tests below, with VEY_COOKIE_RUN set.
TEST(CookieJarRun, Run) {
    // In an ordinary run of the whole suite the variable is not set and this test skips itself. It
    // does its work only in the child process that CookieRuns::run() starts.
    const char* run = std::getenv("VEY_COOKIE_RUN");
    if (run == nullptr) {
        GTEST_SKIP() << "started by the cookie tests only";
    }
    const std::string mode = run;
    PageServer server;
    // A failed assertion leaves the test before any RESULT line is printed. The parent then finds
    // no results and reports the child's output as the failure.
    ASSERT_NE(server.port(), 0);
    ConfigSystem config;
    // The global points at a local object, so it is cleared again at the end, after the inner
    // scope has destroyed the window and the jar.
    services::settings::gConfigSystem = &config;
    config.set("browser.rememberMeCookie", "remember", ConfigScope::Application);
    // The list is untidy, with stray spaces and a second word after b. The parent expects an entry
    // for b from it and none for a or c.
    config.set("browser.sessionPersistentCookies", " a , b  extra", ConfigScope::Application);
    test::RecordingLogger logger;
    apps::gConfigurable = std::getenv("VEY_COOKIE_DEV") != nullptr;
    if (const char* dev = std::getenv("VEY_COOKIE_DEV")) {
        foundation::setDevFolderRoot(dev);
    }
    std::map<std::string, std::string> result;
    {
        // This scope ends before the results are printed, so the log counts and the leak check
        // below also cover what is logged while the view and the jar are torn down.
        InstalledProfileObjects objects;
        // Another Linux user or machine, stood in for by the test.
        LocalIdentity identity = currentLocalIdentity();
        if (const char* uid = std::getenv("VEY_COOKIE_UID")) {
            identity.userId = static_cast<uint32_t>(std::stoul(uid));
        }
        if (const char* machine = std::getenv("VEY_COOKIE_MACHINE")) {
            identity.machineId = machine;
        }
        // The identity must be in place before a window is made, because the profile is attached
        // while the view starts and the stored cookie is judged then.
        objects.jar.setLocalIdentity(identity);
        if (mode == "store") {
            auto window = webWindow(server.url("/connect/setcookies"));
            window->showWindow();
            ASSERT_TRUE(pumpUntil([&] { return config.contains("user.b"); }));
            // The remember-me cookie is recorded when the store reports it; saving writes what is there.
            ASSERT_TRUE(pumpUntil([&] {
                // Saving is repeated on each pass, because user.b may be there before the
                // remember-me cookie has been reported, and a single early save would write a file
                // without it.
                objects.jar.save();
                return readFile(CookieJar::rememberFilePath()).find("remember=") != std::string::npos;
            }));
            result["userb"] = config.get("user.b", "");
            result["userc"] = config.contains("user.c") ? "yes" : "no";
            result["usera"] = config.contains("user.a") ? "yes" : "no";
            struct stat info {};
            // The permission bits are written as a decimal number: octal 0600 becomes "384". The
            // parent formats its expected value the same way. "-" means the file could not be
            // examined.
            result["mode"] = ::stat(CookieJar::rememberFilePath().c_str(), &info) == 0
                                 ? std::to_string(info.st_mode & 0777)
                                 : "-";
        } else if (mode == "restore") {
            // The profile is attached while the view starts; the cookies put back then are in the
            // store for the pages that follow.
            auto window = webWindow(server.url("/plain"));
            window->showWindow();
            ASSERT_TRUE(pumpUntil([&] { return pageTitle(*window) == QStringLiteral("plain"); }));
            // The web engine takes the put-back cookie on its own thread, in no order with the
            // pages' requests: a page without it is read again a few times before it counts as lost.
            std::string title;
            // The first pass reads the cookie page directly, and later ones go through the plain
            // page again. When the cookie is refused, all ten passes run, and the last title
            // without it is the result the parent expects.
            for (int attempt = 0; attempt < 10 && title.find("remember=") == std::string::npos; ++attempt) {
                if (attempt > 0) {
                    // Going back to the plain page replaces the old "cookies:" title. Without this
                    // step the wait below could be satisfied at once by the page of the previous
                    // attempt.
                    window->webView()->setUrl(server.url("/plain"));
                    ASSERT_TRUE(pumpUntil([&] { return pageTitle(*window) == QStringLiteral("plain"); }));
                    QTest::qWait(100);
                }
                window->webView()->setUrl(server.url("/connect/cookies"));
                ASSERT_TRUE(
                    pumpUntil([&] { return pageTitle(*window).startsWith(QStringLiteral("cookies:")); }));
                title = pageTitle(*window).toStdString();
            }
            result["title"] = title;
            result["file"] =
                QFile::exists(QString::fromStdString(CookieJar::rememberFilePath())) ? "yes" : "no";
        } else if (mode == "clear") {
            // No window is made in this mode: the jar has to remove its file without an attached
            // profile.
            objects.jar.clear();
            result["exists"] =
                QFile::exists(QString::fromStdString(CookieJar::rememberFilePath())) ? "yes" : "no";
        }
    }
    // Two counts in a fixed order, invalid credentials before other user: "1/0" is one cookie from
    // another machine, "0/1" one from another user. The parent compares the whole string, so the
    // order matters on both sides.
    result["warn"] = std::to_string(logger.count("Rememberme ignored as it has invalid credentials.")) + "/" +
                     std::to_string(logger.count("Rememberme ignored as it belongs to another user."));
    // No cookie value ever reaches the log.
    result["leak"] = (logger.contains("r-value") || logger.contains("b-value")) ? "yes" : "no";
    for (const auto& [key, value] : result) {
        // This line format is the whole protocol between child and parent. Values must stay on one
        // line, since the parent splits the output at line breaks.
        std::printf("RESULT %s=%s\n", key.c_str(), value.c_str());
    }
    // Pushes the results into the pipe now, so they have left the buffer even if the web engine's
    // shutdown ends the process badly.
    std::fflush(stdout);
    services::settings::gConfigSystem = nullptr;
}

// Plays program runs one after another as child processes. What they share is the temporary home
// of the fixture, so within one test a later run finds the files of an earlier one, while another
// test starts with an empty home.
class CookieRuns : public ::testing::Test {
protected:
    // `user` and `computer` are the Windows variables, which must not matter; `uid` and `machine`
    // stand in for another Linux user or machine when not empty.
    std::map<std::string, std::string> run(const std::string& mode, const std::string& user,
                                           const std::string& computer, const std::string& devFolder = "",
                                           const std::string& uid = "", const std::string& machine = "") {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VEY_COOKIE_RUN"), QString::fromStdString(mode));
        env.insert(QStringLiteral("USERNAME"), QString::fromStdString(user));
        env.insert(QStringLiteral("COMPUTERNAME"), QString::fromStdString(computer));
        // The child inherits the parent's environment, so identity overrides that happen to be set
        // there are removed first. An empty uid or machine then means the real one.
        env.remove(QStringLiteral("VEY_COOKIE_UID"));
        env.remove(QStringLiteral("VEY_COOKIE_MACHINE"));
        if (!uid.empty()) {
            env.insert(QStringLiteral("VEY_COOKIE_UID"), QString::fromStdString(uid));
        }
        if (!machine.empty()) {
            env.insert(QStringLiteral("VEY_COOKIE_MACHINE"), QString::fromStdString(machine));
        }
        // Both variables lead into the temporary home, which keeps the runs away from the data of
        // the user who runs the tests and lets a restore find what a store wrote.
        env.insert(QStringLiteral("HOME"), QString::fromStdString(mHome.path()));
        env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(mHome.file("data")));
        if (!devFolder.empty()) {
            env.insert(QStringLiteral("VEY_COOKIE_DEV"), QString::fromStdString(devFolder));
        } else {
            env.remove(QStringLiteral("VEY_COOKIE_DEV"));
        }
        child.setProcessEnvironment(env);
        // Starts this same executable again, with a filter that leaves just the one test that acts
        // as the program.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=CookieJarRun.Run")});
        std::map<std::string, std::string> out;
        // Failures come back as an entry named "failure" and not as an assertion, because a fatal
        // assertion cannot be used in a function that returns a value. Callers check for that
        // entry first.
        if (!child.waitForFinished(180000)) {
            child.kill();
            out["failure"] = "timeout";
            return out;
        }
        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        const QStringList lines = output.split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            if (line.startsWith(QStringLiteral("RESULT "))) {
                const QString item = line.mid(7);
                // The split is at the first equals sign, as values can contain more of them:
                // "RESULT userb=b=b-value;" gives the name "userb" and the value "b=b-value;". The
                // 7 above is the length of "RESULT ".
                const int eq = item.indexOf(QLatin1Char('='));
                out[item.left(eq).toStdString()] = item.mid(eq + 1).toStdString();
            }
        }
        // A run reports what it saw; its exit code also carries the sanitizers' view of the web
        // engine's own allocations, which is not what these tests look at.
        if (out.empty()) {
            // Only the ends of both streams are kept, where the cause of a failure is most likely
            // to be, so the message stays readable.
            out["failure"] = "exit " + std::to_string(child.exitCode()) + ": " +
                             output.right(3000).toStdString() +
                             QString::fromUtf8(child.readAllStandardError()).right(2000).toStdString();
        }
        return out;
    }

    test::TempDir mHome;
};

TEST_F(CookieRuns, TheRememberedCookieSurvivesARestartForTheSameUserAndMachineOnly) {
    // The runs build on each other: this one writes the file, the three restores below read it,
    // and the clear at the end removes it. None of them can be moved ahead of the store.
    auto stored = run("store", "alice", "box");
    ASSERT_EQ(stored.count("failure"), 0u) << stored["failure"];
    // rfind with position 0 is a prefix test: it gives 0 if the text starts with this and npos
    // otherwise. The attributes after the semicolon are left open.
    EXPECT_EQ(stored["userb"].rfind("b=b-value;", 0), 0u) << stored["userb"];
    EXPECT_EQ(stored["userc"], "no");
    EXPECT_EQ(stored["usera"], "no");
    EXPECT_EQ(stored["mode"], std::to_string(0600));
    EXPECT_EQ(stored["leak"], "no");

    // The file belongs to this Linux user on this machine; the Windows variables play no part.
    const std::string otherUid = std::to_string(getuid() + 1);
    struct Case {
        std::string user;
        std::string computer;
        std::string uid;
        std::string machine;
        bool restored;
        std::string warnings; // other machine / other user
    };
    // The uid and machine columns are only put into the jar's identity, so no such user or machine
    // has to exist. An empty one keeps the real value, which is why the first row must succeed in
    // spite of its different Windows names.
    const Case cases[] = {
        {"bob", "other", "", "", true, "0/0"},                 // the same Linux user and machine
        {"alice", "box", otherUid, "", false, "0/1"},          // copied to another user
        {"alice", "box", "", "another-machine", false, "1/0"}, // carried to another machine
    };
    for (const Case& c : cases) {
        const std::string who = c.user + "@" + c.computer + " uid " + c.uid + " machine " + c.machine;
        auto restored = run("restore", c.user, c.computer, "", c.uid, c.machine);
        ASSERT_EQ(restored.count("failure"), 0u) << restored["failure"];
        // Compares two truth values, so a cookie that comes back for the wrong user fails the test
        // just as a lost one does.
        EXPECT_EQ(restored["title"].find("remember=r-value-4711") != std::string::npos, c.restored)
            << who << ": " << restored["title"];
        EXPECT_EQ(restored["warn"], c.warnings) << who;
        EXPECT_EQ(restored["leak"], "no");
    }

    auto cleared = run("clear", "alice", "box");
    EXPECT_EQ(cleared["exists"], "no");
    auto after = run("restore", "alice", "box");
    EXPECT_EQ(after["title"].find("remember="), std::string::npos) << after["title"];
}

TEST_F(CookieRuns, DeveloperCookieSeedsOnlyInDeveloperMode) {
    const std::string dev = mHome.file("dev");
    // The folder has to be made first, because an ofstream creates a file but not its directories.
    QDir().mkpath(QString::fromStdString(dev));
    ::chmod(dev.c_str(), 0755);
    {
        // The inner scope closes the stream, so the seeds are on disk before the child process
        // starts.
        std::ofstream seeds(dev + "/cookies.ini");
        // The first seed names its URL after the comma. The second has no comma, and so no URL of
        // its own; the run must still deliver the first.
        seeds << "seed=s-value, http://127.0.0.1/connect\nwhole=no comma\n";
    }
    auto withDev = run("restore", "alice", "box", dev);
    ASSERT_EQ(withDev.count("failure"), 0u) << withDev["failure"];
    EXPECT_NE(withDev["title"].find("seed=s-value"), std::string::npos) << withDev["title"];
    // Uses the same home but no developer folder, so this also shows that the earlier run left no
    // seed behind for a normal start.
    auto without = run("restore", "alice", "box");
    EXPECT_EQ(without["title"].find("seed="), std::string::npos) << without["title"];
}

// These tests drive the web engine inside the test process itself, not in a child, so they share
// its default profile. The configuration is a member, and the global points to it only between
// SetUp and TearDown.
class InterceptorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(server.port(), 0);
        services::settings::gConfigSystem = &config;
    }
    // Runs after the test body, so the windows and the installed objects are gone before the
    // global is cleared, and the configuration itself is destroyed later still.
    void TearDown() override { services::settings::gConfigSystem = nullptr; }
    PageServer server;
    ConfigSystem config;
};

TEST_F(InterceptorTest, OfflineBlocksEveryRequestAndImagesAskForTheirSize) {
    InstalledProfileObjects objects;
    config.set("app.webFrontendHost", "images.test.example", ConfigScope::Application);
    config.set("qa.reportNoInternet", "1", ConfigScope::Application);
    // The path carries the host the page is to ask its image from. Here it equals
    // app.webFrontendHost, for which the title should become "img:1080"; for another host it
    // should be "img:none".
    auto window = webWindow(server.url("/headers/images.test.example/a.png"));
    std::vector<std::string> statuses;
    (void)window->webView()->pageLoadingStatusListeners.addListener(
        [&](std::string s) { statuses.push_back(s); });
    window->showWindow();
    // Waiting for the failed status first gives the check below its meaning: an unequal title
    // alone would also be true of a page that is still loading.
    ASSERT_TRUE(pumpUntil([&] { return !statuses.empty() && statuses.back() == "failed"; }));
    EXPECT_NE(pageTitle(*window), QStringLiteral("img:1080"));

    // Read anew for every request.
    config.set("qa.reportNoInternet", "0", ConfigScope::Application);
    window->webView()->setUrl(server.url("/headers/images.test.example/b.png"));
    ASSERT_TRUE(pumpUntil([&] { return pageTitle(*window) == QStringLiteral("img:1080"); }))
        << pageTitle(*window).toStdString();
    // The title expected here differs from the previous one, so the wait cannot be satisfied by
    // the page still on show.
    window->webView()->setUrl(server.url("/headers/elsewhere/c.png"));
    ASSERT_TRUE(pumpUntil([&] { return pageTitle(*window) == QStringLiteral("img:none"); }))
        << pageTitle(*window).toStdString();
}

TEST_F(InterceptorTest, TheJarFollowsTheProfileAgainAfterAViewWentAway) {
    InstalledProfileObjects objects;
    config.set("browser.sessionPersistentCookies", "b", ConfigScope::Application);
    {
        // Loading the plain page to the end makes sure the jar was attached through this view
        // before the view goes away.
        auto first = webWindow(server.url("/plain"));
        first->showWindow();
        ASSERT_TRUE(pumpUntil([&] { return pageTitle(*first) == QStringLiteral("plain"); }));
    } // its web view disconnects the jar
    // The jar must attach again although it may have seen this profile before. If it stayed
    // disconnected, the cookie set by this page would never reach the configuration, and the wait
    // below would run out.
    auto second = webWindow(server.url("/connect/setcookies"));
    second->showWindow();
    EXPECT_TRUE(pumpUntil([&] { return config.contains("user.b"); }, 60000));
}

// What a start logs about the remembered cookie: nothing without one (no file, an empty file, a file
// with other entries only), one WARN for one that is there but not this user's or machine's.
TEST(RememberedCookie, OnlyAStoredCookieThatCannotBeUsedIsWarnedAbout) {
    // The keys are made from fixed texts, so the cases do not depend on who runs the test. The
    // user key stays a number, while the machine key is text, because it is stored directly in
    // front of the cookie value.
    const uint64_t user = fnv1a64("1000");
    const std::string machine = std::to_string(fnv1a64("box"));
    const std::string other = "Rememberme ignored as it belongs to another user.";
    struct Case {
        std::string file;
        std::string cookieName;
        std::string warning; // "" for none
    };
    // In the file, pin1 holds the user key and the remember entry holds the machine key followed
    // at once by the value: with the key 123, "123v" stands for "v". The rows without a remember
    // entry must stay silent whether or not pin1 matches, since there is nothing to lose.
    const Case cases[] = {
        {"", "remember", ""},
        {"", "", ""},
        {"\n\n", "remember", ""},
        {"pin1=\nurl=\n", "remember", ""},
        {"pin1=" + std::to_string(user) + "\nurl=login.example.test\n", "remember", ""},
        {"session=s\n", "remember", ""},
        {"pin1=" + std::to_string(user) + "\nurl=login.example.test\nremember=" + machine + "v", "remember",
         ""},
        {"pin1=" + std::to_string(fnv1a64("0")) + "\nurl=h\nremember=" + machine + "v", "remember", other},
        {"pin1=\nurl=h\nremember=" + machine + "v", "remember", other},
        {"url=h\nremember=" + machine + "v", "remember", other},
        {"pin1=" + std::to_string(user) + "\nurl=h\nremember=999v", "remember",
         "Rememberme ignored as it has invalid credentials."},
        {"pin1=" + std::to_string(user) + "\nremember=" + machine + "v", "remember",
         "Rememberme ignored as its address is not usable."},
    };
    for (const Case& c : cases) {
        KVPs store;
        parseCookieFileText(c.file, store);
        RememberedCookie cookie;
        const char* warning =
            rememberedCookieWarning(readRememberedCookie(store, c.cookieName, user, machine, cookie));
        // A null pointer means no warning and is turned into an empty string first, as a
        // std::string must not be built from null.
        EXPECT_EQ(warning != nullptr ? std::string(warning) : std::string(), c.warning) << c.file;
    }
}

// The cookie files' own rules, without a web engine.
TEST(RememberedCookie, HashesAndFileEntries) {
    // Known results of the 64-bit FNV-1a hash; for empty input it is the starting value. The keys
    // are written to disk, so a change in the hash would make files stored earlier unusable.
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
    EXPECT_EQ(fnv1a64("\xff"), 0xaf64724c8602eb6eULL); // bytes count unsigned

    const uint64_t user = fnv1a64("alice");
    const std::string machine = std::to_string(fnv1a64("box"));
    struct Case {
        std::string file;
        std::string name;
        RememberedCookieStatus status;
        std::string value;
        std::string url;
    };
    const std::string pin = "pin1=" + std::to_string(user) + "\n";
    const Case cases[] = {
        {pin + "url=login.example.test\nremember=" + machine + "v=1", "remember",
         RememberedCookieStatus::Restored, "v=1", "https://login.example.test/connect/auth"},
        {pin + "url=.example.test\nremember=" + machine + "v", "remember", RememberedCookieStatus::Restored,
         "v", "https://example.test/connect/auth"},
        {pin + "url=login.example.test\nremember=" + machine + "v", "", RememberedCookieStatus::NoCookieName,
         "", ""},
        {"pin1=1\nurl=h\nremember=" + machine + "v", "remember", RememberedCookieStatus::OtherUser, "", ""},
        {"pin1=abc\nurl=h\nremember=" + machine + "v", "remember", RememberedCookieStatus::OtherUser, "", ""},
        {"url=h\nremember=" + machine + "v", "remember", RememberedCookieStatus::OtherUser, "", ""},
        {pin + "url=h\nremember=123v", "remember", RememberedCookieStatus::InvalidCredentials, "", ""},
        {pin + "url=h\n", "remember", RememberedCookieStatus::NoCookie, "", ""},
        {pin + "url=evil.test/x?y\nremember=" + machine + "v", "remember", RememberedCookieStatus::InvalidUrl,
         "", ""},
        {pin + "remember=" + machine + "v", "remember", RememberedCookieStatus::InvalidUrl, "", ""},
    };
    for (const Case& c : cases) {
        KVPs store;
        parseCookieFileText(c.file, store);
        // A new object for each case, so the empty value and url expected of the refused rows show
        // that a refusal fills in nothing.
        RememberedCookie cookie;
        EXPECT_EQ(readRememberedCookie(store, c.name, user, machine, cookie), c.status) << c.file;
        EXPECT_EQ(cookie.value, c.value) << c.file;
        EXPECT_EQ(cookie.url, c.url) << c.file;
    }

    // What is recorded reads back, and other entries survive.
    KVPs store;
    parseCookieFileText("keep=me", store);
    // Writes into a store that already holds an entry, then reads with the same two keys, so the
    // writing and reading sides have to agree on the format.
    rememberCookie(store, "remember", "abc", "login.example.test", user, machine);
    RememberedCookie cookie;
    EXPECT_EQ(readRememberedCookie(store, "remember", user, machine, cookie),
              RememberedCookieStatus::Restored);
    EXPECT_EQ(cookie.value, "abc");
    EXPECT_EQ(store.getString("keep", ""), "me");

    KVPs big;
    // The name alone is one byte over the limit. The text is otherwise a valid entry, so an empty
    // store shows that it was refused for its size.
    parseCookieFileText(std::string(kMaxCookieFileBytes + 1, 'x') + "=1", big);
    EXPECT_TRUE(big.empty());
}

TEST(RememberedCookie, KeysComeFromTheLinuxUserAndMachine) {
    const LocalIdentity identity = currentLocalIdentity();
    EXPECT_EQ(identity.userId, static_cast<uint32_t>(getuid()));
    std::string machineId;
    // If the file is missing or empty, the string stays empty and the comparison is skipped, but
    // the identity must still have some machine id.
    std::ifstream("/etc/machine-id") >> machineId;
    if (!machineId.empty()) {
        EXPECT_EQ(identity.machineId, machineId);
    }
    EXPECT_FALSE(identity.machineId.empty());
    // The user key hashes the decimal text of the uid, not its bytes, and remains a number. The
    // machine key is the hash itself written as decimal text.
    EXPECT_EQ(userKeyOf(identity), fnv1a64(std::to_string(getuid())));
    EXPECT_EQ(machineKeyOf(identity), std::to_string(fnv1a64(identity.machineId)));
    // The Windows variables change nothing.
    ASSERT_EQ(setenv("USERNAME", "someone", 1), 0);
    ASSERT_EQ(setenv("COMPUTERNAME", "elsewhere", 1), 0);
    // The identity is read again here, because the one taken above could not show an influence of
    // the variables.
    EXPECT_EQ(userKeyOf(currentLocalIdentity()), userKeyOf(identity));
    EXPECT_EQ(machineKeyOf(currentLocalIdentity()), machineKeyOf(identity));
    // Removes the variables so they do not stay set for later tests in this process.
    unsetenv("USERNAME");
    unsetenv("COMPUTERNAME");
}

TEST(RememberedCookie, DeveloperSeeds) {
    // Spaces around names, values and URLs are expected to be dropped, so "w = whole value " gives
    // "whole value" with its inner space kept. The seeds are written as w, k, t and come back as
    // k, t, w.
    const auto seeds = parseCookieSeeds("w = whole value \nk=v, https://a.example.test/p\n=nameless\nt=v,\n");
    ASSERT_EQ(seeds.size(), 3u); // in name order; a line without a name is no seed
    EXPECT_EQ(seeds[0].name, "k");
    EXPECT_EQ(seeds[0].value, "v");
    EXPECT_EQ(seeds[0].url, "https://a.example.test/p");
    // A comma at the very end adds no empty URL: one part, so the whole value and no URL.
    EXPECT_EQ(seeds[1].name, "t");
    EXPECT_EQ(seeds[1].value, "v,");
    EXPECT_EQ(seeds[1].url, "");
    EXPECT_EQ(seeds[2].name, "w");
    EXPECT_EQ(seeds[2].value, "whole value");
    EXPECT_EQ(seeds[2].url, "");
}

} // namespace
