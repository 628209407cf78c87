/*
 * Checks how the shell's Qt application object is created from settings, how it passes events on
 * and how it is torn down, along with the window title, the event predicates and the version
 * record. The AppTest fixture resets Qt attributes and environment variables first, since both
 * belong to the whole process and outlive a test. A test then fills the fixture's settings store,
 * calls createForTest and reads back Qt's state; settings that shape Qt have to be in the store
 * before that call. Receiver is the target for dispatched events, and TitleTranslator supplies the
 * product name for the title test.
 */
#include <cstdlib>
#include <stdexcept>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QQmlContext>
#include <QQuickView>
#include <QTranslator>
#include <QWheelEvent>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "shell/app/Application.h"
#include "shell/app/VersionInfo.h"
#include "shell/app/VyxApplication.h"
#include "shell/app/WindowTitle.h"
#include "shell/config/ConfigSystem.h"
#include "support/RecordingLogger.h"

using namespace vyx::apps;
using vyx::services::settings::ConfigScope;
using vyx::services::settings::ConfigSystem;

namespace {

int gRegistrations = 0;
bool gRegisteredBeforeApplication = false;

// Notes whether an application object existed at the moment of the call, which lets a test tell
// from outside that registration came before construction.
void fakeRegistration() {
    ++gRegistrations;
    gRegisteredBeforeApplication = QCoreApplication::instance() == nullptr;
}

// The platform plug-in keeps its screen objects after the application object is gone; only
// what Qt allocates while the object is made is left out of the leak check.
int createForTest(ConfigSystem& store) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler disabler;
#endif
    return createApplication(store);
}

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The offscreen platform lets a QGuiApplication run without a display. It has to be chosen
        // before the application is made, because Qt loads the platform plug-in during
        // construction.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        for (auto a : {Qt::AA_EnableHighDpiScaling, Qt::AA_DisableHighDpiScaling, Qt::AA_UseHighDpiPixmaps}) {
            QCoreApplication::setAttribute(a, false);
        }
        for (const char* v :
             {"QT_OPENGL", "QT_USE_PHYSICAL_DPI", "QT_DPI_ADJUSTMENT_POLICY", "QT_LOGGING_RULES"}) {
            qunsetenv(v);
        }
        // Seeds for the checks after creation: the debugging port is expected to be gone, while
        // "--keep" shows whether flags that were already present survive.
        qputenv("QTWEBENGINE_REMOTE_DEBUGGING", "9222");
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--keep");
        gRegistrations = 0;
        setZenthaQmlTypeRegistration(&fakeRegistration);
    }
    void TearDown() override {
        // DefaultsWithoutQtSettings has already destroyed its application by now, so this call
        // also has to work when none is left.
        destroyApplication();
        setZenthaQmlTypeRegistration(nullptr);
    }
    // Outlives the application, because gtest runs TearDown before it destroys the fixture and its
    // members.
    ConfigSystem store;
};

// Counts what reaches it; throws on the user event types.
class Receiver : public QObject {
public:
    // The count goes up before the type is looked at, so an event that ends in a throw counts as
    // delivered too. The three user types cover an exception object, a pointer to an exception and
    // a value that is no exception at all.
    bool event(QEvent* e) override {
        ++seen;
        if (e->type() == QEvent::User) {
            throw std::runtime_error("boom");
        }
        if (e->type() == QEvent::User + 1) {
            // Static, so that the thrown pointer still refers to a live object once this frame has
            // been unwound.
            static const std::logic_error pointed("pointed");
            throw &pointed;
        }
        if (e->type() == QEvent::User + 2) {
            throw 42;
        }
        return QObject::event(e);
    }
    int seen = 0;
};

class TitleTranslator : public QTranslator {
public:
    // A null QString tells Qt that this translator has no entry, so other texts fall through to
    // the next translator or to the source text.
    QString translate(const char*, const char* source, const char*, int) const override {
        return QByteArray(source) == "Client_Title_Bar_Beta" ? QStringLiteral("Lumora") : QString();
    }
    // The base class counts a translator with no loaded file as empty, and Qt reports installing
    // an empty translator as failed.
    bool isEmpty() const override { return false; }
};

} // namespace

TEST_F(AppTest, DefaultsWithoutQtSettings) {
    EXPECT_EQ(createForTest(store), 0);
    ASSERT_NE(currentApplication(), nullptr);
    EXPECT_EQ(QCoreApplication::instance(), currentApplication());
    EXPECT_EQ(gRegistrations, 1);
    EXPECT_TRUE(gRegisteredBeforeApplication);
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_DisableHighDpiScaling));
    EXPECT_FALSE(QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling));
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));
    EXPECT_FALSE(qEnvironmentVariableIsSet("QT_OPENGL"));
    EXPECT_EQ(qgetenv("QT_LOGGING_RULES"), "qml=false");
    EXPECT_FALSE(qEnvironmentVariableIsSet("QTWEBENGINE_REMOTE_DEBUGGING"));
    // The web engine's own diagnostics stay off standard error unless the flags choose a level.
    EXPECT_EQ(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), "--keep --log-level=3");
    EXPECT_EQ(QCoreApplication::arguments().size(), 0);
    destroyApplication();
    EXPECT_EQ(currentApplication(), nullptr);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

TEST_F(AppTest, SettingsShapeQtBeforeTheApplicationExists) {
    store.set("qt.enableDpiScaling", true, ConfigScope::Application);
    store.set("qt.enableScaling", true, ConfigScope::Application);
    store.set("qt.graphicsRenderer", "angle", ConfigScope::Application);
    // Mixes the separators on purpose: comma with a space, a space alone and a trailing comma.
    // Both VYX_DENY names must be recognised in spite of that.
    store.set("qt.envVarDenyList", "VYX_DENY_FOO, VYX_DENY_BAR extra,", ConfigScope::Application);
    store.set("app.applicationName", "Portavo", ConfigScope::Application);
    store.set("app.applicationVersion", "12.0", ConfigScope::Application);
    store.set("qt.webSmoothScrollingEnabled", true, ConfigScope::Application);
    qputenv("VYX_DENY_FOO", "1");
    qputenv("VYX_DENY_BAR", "1");
    createForTest(store);
    EXPECT_EQ(qgetenv("QT_OPENGL"), "angle");
    EXPECT_EQ(qgetenv("QT_USE_PHYSICAL_DPI"), "0");
    EXPECT_EQ(qgetenv("QT_DPI_ADJUSTMENT_POLICY"), "AdjustDpi");
    EXPECT_EQ(QGuiApplication::highDpiScaleFactorRoundingPolicy(),
              Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling));
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_UseHighDpiPixmaps));
    EXPECT_FALSE(QCoreApplication::testAttribute(Qt::AA_DisableHighDpiScaling));
    EXPECT_EQ(QCoreApplication::applicationName(), "Portavo");
    EXPECT_EQ(QCoreApplication::applicationVersion(), "12.0");
    // Here the seeded "--keep" is expected to be gone, unlike in the test with default settings.
    EXPECT_EQ(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), "--disable-gpu --enable-smooth-scrolling --log-level=3");
    EXPECT_FALSE(qEnvironmentVariableIsSet("VYX_DENY_FOO"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("VYX_DENY_BAR"));
    // Children started from here do not see them either.
    EXPECT_EQ(std::system("test -z \"${VYX_DENY_FOO+x}${VYX_DENY_BAR+x}\""), 0);
}

// "qt.enableScaling" has no effect without "qt.enableDpiScaling", and the renderer name is matched
// by case: "angle" sets QT_OPENGL, "ANGLE" leaves it unset.
TEST_F(AppTest, ScalingAloneAndAngleInCapitalsDoNothing) {
    store.set("qt.enableScaling", true, ConfigScope::Application);
    store.set("qt.graphicsRenderer", "ANGLE", ConfigScope::Application);
    createForTest(store);
    EXPECT_FALSE(qEnvironmentVariableIsSet("QT_OPENGL"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("QT_USE_PHYSICAL_DPI"));
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_DisableHighDpiScaling));
}

TEST_F(AppTest, HandlerExceptionsAreLoggedAndPropagate) {
    vyx::test::RecordingLogger logger;
    createForTest(store);
    Receiver receiver;
    receiver.setObjectName("thrower");
    QEvent user(QEvent::User);
    EXPECT_THROW(QCoreApplication::sendEvent(&receiver, &user), std::runtime_error);
    // The logger was in place before the application was created, so one record also means that
    // creation itself logged nothing to it.
    ASSERT_EQ(logger.records().size(), 1u);
    const auto record = logger.records()[0];
    EXPECT_EQ(record.severity, vyx::ILogger::Error);
    EXPECT_EQ(record.function, "vyx::apps::VyxApplication::LogEventHandlerException");
    char address[64];
    // The message holds the receiver's address as printed by %p, so the expected text is built
    // with the same format at run time.
    std::snprintf(address, sizeof(address), "%p", static_cast<void*>(&receiver));
    EXPECT_EQ(record.message, std::string("Uncaught exception[boom] thrown while dispatching event[User] to "
                                          "receiver[QObject]@[") +
                                  address + "][thrower]");
    QEvent pointed(static_cast<QEvent::Type>(QEvent::User + 1));
    // The type must come through unchanged: a handler for std::logic_error by reference would not
    // catch this pointer. The log still shows its text, "pointed", while the int thrown below has
    // none and is logged as "Unknown".
    EXPECT_THROW(QCoreApplication::sendEvent(&receiver, &pointed), const std::logic_error*);
    QEvent other(static_cast<QEvent::Type>(QEvent::User + 2));
    EXPECT_THROW(QCoreApplication::sendEvent(&receiver, &other), int);
    ASSERT_EQ(logger.records().size(), 3u);
    EXPECT_EQ(logger.records()[1].message.rfind("Uncaught exception[pointed] thrown", 0), 0u);
    EXPECT_EQ(logger.records()[2].message.rfind("Uncaught exception[Unknown] thrown", 0), 0u);
}

// The application drops DragEnter and Drop before the receiver's event() runs, so the count stays
// 0. DragMove is not held back and raises it to 1, which shows that the receiver itself does get
// events.
TEST_F(AppTest, DragAndDropNeverArrives) {
    createForTest(store);
    Receiver receiver;
    QMimeData mime;
    mime.setText("file:///tmp/x");
    QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QDropEvent drop(QPointF(1, 1), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&receiver, &enter);
    QCoreApplication::sendEvent(&receiver, &drop);
    EXPECT_EQ(receiver.seen, 0);
    QEvent other(QEvent::DragMove);
    QCoreApplication::sendEvent(&receiver, &other);
    EXPECT_EQ(receiver.seen, 1);
}

TEST_F(AppTest, WindowTitleVersionAndEventPredicates) {
    createForTest(store);
    TitleTranslator translator;
    QCoreApplication::installTranslator(&translator);
    // setTitleProperties takes just the view, so the settings reach it through this global
    // pointer. It is cleared again below because the store dies with the fixture.
    vyx::services::settings::gConfigSystem = &store;
    {
        // The view lives in this block so that it is gone before the settings pointer is cleared
        // and the translator removed.
        QQuickView view;
        auto title = [&] { return view.rootContext()->contextProperty("AppTitle").toString(); };
        auto beta = [&] { return view.rootContext()->contextProperty("ShowBetaTag").toBool(); };
        // Lower-case "production" gives the bare product name and the beta tag. Further down
        // "Production" with a capital counts as another environment: it is written into the title
        // with version and language, and the tag is off.
        setTitlePropertiesFor(&view, "production");
        EXPECT_EQ(title(), "Lumora");
        EXPECT_TRUE(beta());
        setTitleProperties(&view); // "app.environment" unset: empty environment
        // The two spaces before the bar are what an empty environment leaves between its
        // separators; "en" is used while no language is set.
        EXPECT_EQ(title(), "Lumora 12.0.28.4799  | en");
        EXPECT_FALSE(beta());
        store.set("app.environment", "Production", ConfigScope::Application);
        store.set("location.language", "fr", ConfigScope::User);
        setTitleProperties(&view);
        EXPECT_EQ(title(), "Lumora 12.0.28.4799 Production | fr");
        EXPECT_FALSE(beta());
        setVersionProperty(&view);
        EXPECT_EQ(view.rootContext()->contextProperty("Version").toString(), "12.0.28.4799");
    }
    vyx::services::settings::gConfigSystem = nullptr;
    QCoreApplication::removeTranslator(&translator);

    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier);
    QMouseEvent down(QEvent::MouseButtonPress, QPointF(), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent move(QEvent::MouseMove, QPointF(), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QWheelEvent wheel(QPointF(), QPointF(), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    EXPECT_TRUE(isKeyEvent(&press) && isKeyEvent(&release));
    EXPECT_FALSE(isKeyEvent(&down) || isKeyEvent(nullptr));
    EXPECT_TRUE(isMouseEvent(&down) && isMouseEvent(&move));
    // A double click is not counted as a mouse event by this predicate, although Qt delivers it as
    // a QMouseEvent.
    EXPECT_FALSE(isMouseEvent(&twice) || isMouseEvent(&wheel) || isMouseEvent(nullptr));
    EXPECT_TRUE(isWheelEvent(&wheel));
    EXPECT_FALSE(isWheelEvent(&move) || isWheelEvent(nullptr));
}

TEST(VersionInfo, Record) {
    const VersionInfo v = getVersionInfo();
    EXPECT_STREQ(v.version, "12.0.28.4799");
    EXPECT_STREQ(v.fullVersion, "12.0.28-4799-e75341f91");
    // 12000028 is 12 * 1000000 + 28; the minor number is 0 here and adds nothing.
    EXPECT_EQ(v.versionCode, 12000028);
    EXPECT_EQ(v.major, 12);
    EXPECT_EQ(v.minor, 0);
    EXPECT_EQ(v.patch, 28);
    EXPECT_EQ(v.build, 4799);
    EXPECT_STREQ(v.commit, "e75341f91");
    EXPECT_EQ(environmentName(), "");
}
