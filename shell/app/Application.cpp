/*
 * Turns stored settings into process environment variables and Qt attributes, then builds the one
 * application object, whose event dispatch logs escaping exceptions and whose filter blocks drops.
 * Environment, attributes and QML types come first because Qt reads much of this while the object
 * is constructed. Later steps can override earlier ones, so the sequence inside createApplication
 * matters. The object is held in a plain global pointer until destroyApplication clears it.
 */
#include "shell/app/Application.h"

#include <atomic>
#include <exception>
#include <string>
#include <vector>

#include <QMetaEnum>

#include <fmt/format.h>

#include "base/stdc/EnvironmentLock.h"
#include "foundation/logging/Log.h"
#include "shell/app/VyxApplication.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::apps {

namespace {

VyxApplication* gApplication = nullptr;
std::atomic<QmlTypeRegistration> gZenthaRegistration{nullptr};

// The program's own arguments never reach Qt; the argument vector must outlive the object.
int gArgc = 0;
char gEmptyArgument[] = "";
char* gArgv[] = {gEmptyArgument, nullptr};

// Setting a variable to the empty value removes it, for Qt and for every child process.
void setEnvironment(const char* name, const QByteArray& value) {
    // Held across the change so that code taking the same mutex never reads the environment while
    // it is being modified.
    Vey::Thread::LockGuard environment(Vey::StdC::EnvironmentMutex());
    if (value.isEmpty()) {
        qunsetenv(name);
    } else {
        qputenv(name, value);
    }
}

// Splits at commas and keeps only the first whitespace-delimited word of each piece. Empty pieces
// stay as empty strings, so "A, B C,,D" gives "A", "B", "", "D", and an empty input gives one
// empty string; callers must skip those.
std::vector<std::string> splitList(const std::string& value) {
    std::vector<std::string> out;
    size_t start = 0;
    // The bound includes size() so that a trailing comma still yields a final empty piece; find
    // and substr both accept that position.
    while (start <= value.size()) {
        const size_t comma = value.find(',', start);
        std::string piece =
            value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t first = piece.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) {
            piece.clear();
        } else {
            const size_t end = piece.find_first_of(" \t\r\n", first);
            piece = piece.substr(first, end == std::string::npos ? std::string::npos : end - first);
        }
        out.push_back(piece);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return out;
}

} // namespace

bool DisableDropEventFilter::eventFilter(QObject* watched, QEvent* event) {
    // The filter sits on the application object, so it sees events before their receivers do.
    // Returning true consumes the event, and no widget or window gets to accept the drag.
    if (event != nullptr && (event->type() == QEvent::DragEnter || event->type() == QEvent::Drop)) {
        return true;
    }
    return QObject::eventFilter(watched, event);
}

VyxApplication::VyxApplication(int& argc, char** argv) : QApplication(argc, argv) {
    installEventFilter(&dropFilter);
}

VyxApplication::~VyxApplication() {
    removeEventFilter(&dropFilter);
}

bool VyxApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        LogEventHandlerException(e.what(), receiver, event);
        // The bare throw passes on the original exception object; logging here doesn't handle the
        // error.
        throw;
    } catch (const std::exception* e) {
        // Covers code that throws a pointer. It isn't deleted here, since the same pointer travels
        // on to the next handler.
        LogEventHandlerException(e != nullptr ? e->what() : "Unknown", receiver, event);
        throw;
    } catch (...) {
        LogEventHandlerException("Unknown", receiver, event);
        throw;
    }
}

void VyxApplication::LogEventHandlerException(const char* what, QObject* receiver, QEvent* event) {
    if (gLogger == nullptr) {
        return;
    }
    std::string eventName;
    if (event != nullptr) {
        // valueToKey returns null for types without an enumerator, such as custom events;
        // QEvent::User + 1 is then logged as "1001".
        const char* key = QMetaEnum::fromType<QEvent::Type>().valueToKey(event->type());
        eventName = key != nullptr ? key : std::to_string(static_cast<int>(event->type()));
    }
    const std::string className = receiver != nullptr ? receiver->metaObject()->className() : "";
    const std::string objectName = receiver != nullptr ? receiver->objectName().toStdString() : "";
    VYX_LOG_ERROR("Uncaught exception[{}] thrown while dispatching event[{}] to receiver[{}]@[{}][{}]",
                  what != nullptr ? what : "", eventName, className,
                  fmt::format("{}", static_cast<const void*>(receiver)), objectName);
}

void setZenthaQmlTypeRegistration(QmlTypeRegistration registration) {
    gZenthaRegistration.store(registration);
}

int createApplication(services::settings::ConfigSystem& store) {
    const bool dpiScaling = store.getBool("qt.enableDpiScaling", false);
    const bool scaling = store.getBool("qt.enableScaling", false);
    const std::string renderer = store.get("qt.graphicsRenderer", "");
    if (renderer == "angle") {
        setEnvironment("QT_OPENGL", "angle");
    }
    if (dpiScaling) {
        // Scaling has an effect only when DPI scaling is on too. PassThrough keeps fractional
        // factors, so 1.5 stays 1.5 instead of being rounded.
        if (scaling) {
            setEnvironment("QT_USE_PHYSICAL_DPI", "0");
            setEnvironment("QT_DPI_ADJUSTMENT_POLICY", "AdjustDpi");
            QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
                Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
        }
        QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
        QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    } else {
        QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
    }
    setEnvironment("QT_LOGGING_RULES", "qml=false");
    setEnvironment("QTWEBENGINE_REMOTE_DEBUGGING", QByteArray());
    // Runs after the variables above are set, so a listed name such as QT_OPENGL loses the value
    // just given. QTWEBENGINE_CHROMIUM_FLAGS is written again below and so exists even when
    // listed.
    for (const std::string& name : splitList(store.get("qt.envVarDenyList", ""))) {
        if (!name.empty()) {
            setEnvironment(name.c_str(), QByteArray());
        }
    }
    const std::string name = store.get("app.applicationName", "");
    if (!name.empty()) {
        QCoreApplication::setApplicationName(QString::fromStdString(name));
    }
    const std::string version = store.get("app.applicationVersion", "");
    if (!version.empty()) {
        QCoreApplication::setApplicationVersion(QString::fromStdString(version));
    }
    if (store.getBool("qt.webSmoothScrollingEnabled", false)) {
        // Replaces any inherited flags rather than adding to them.
        setEnvironment("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --enable-smooth-scrolling ");
    }
    // The web engine writes its own diagnostics to standard error; only its fatal ones stay there
    // unless the flags ask for another level. Page failures reach the log through the web views.
    const QByteArray webFlags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!webFlags.contains("--log-level")) {
        // Trimming drops the trailing space of the smooth scrolling flags, so exactly one space
        // precedes the added level.
        QByteArray quiet = webFlags.trimmed();
        quiet += quiet.isEmpty() ? "--log-level=3" : " --log-level=3";
        setEnvironment("QTWEBENGINE_CHROMIUM_FLAGS", quiet);
    }
    if (QmlTypeRegistration registration = gZenthaRegistration.load()) {
        registration();
    }
    // Qt requires this before the application object is constructed; the web engine relies on
    // shared contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Qt takes the count by reference and may change it, hence a global that is reset here.
    gArgc = 0;
    gApplication = new VyxApplication(gArgc, gArgv);
    return 0;
}

void destroyApplication() {
    delete gApplication;
    // Cleared only after the destructor returns, so currentApplication still yields the object
    // during its destruction; a repeated call then deletes null, which does nothing.
    gApplication = nullptr;
}

VyxApplication* currentApplication() {
    return gApplication;
}

} // namespace vyx::apps
