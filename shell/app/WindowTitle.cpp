/*
 * Builds the window title and publishes it, the beta flag and the version as context properties
 * that a view's QML reads by name. A call without an environment takes it from the configuration
 * store, picks the title and then writes both title properties, so the two agree. The event
 * predicates at the end are independent of this and answer false for null.
 */
#include "shell/app/WindowTitle.h"

#include <QCoreApplication>
#include <QEvent>
#include <QQmlContext>
#include <QQuickView>

#include "shell/app/VersionInfo.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::apps {

namespace detail {

// Only the exact text "production" yields the bare title with the beta tag; an empty environment
// also takes the longer form.
WindowTitle windowTitleFor(const std::string& environment) {
    WindowTitle result;
    result.title = QCoreApplication::translate("vyx::apps", "Client_Title_Bar_Beta");
    if (environment == "production") {
        result.showBetaTag = true;
        return result;
    }
    const services::settings::ConfigSystem* store = services::settings::gConfigSystem;
    const std::string language = store != nullptr ? store->get("location.language", "en") : std::string("en");
    // The three-argument arg() fills all places in one pass, so a "%1" inside the environment text
    // stays as it is. Environment "staging" with language "en" appends " 12.0.28.4799 staging |
    // en".
    result.title += QStringLiteral(" %1 %2 | %3")
                        .arg(QString::fromUtf8(getVersionInfo().version), QString::fromStdString(environment),
                             QString::fromStdString(language));
    return result;
}

} // namespace detail

void setTitlePropertiesFor(QQuickView* view, const std::string& environment) {
    if (view == nullptr) {
        return;
    }
    const detail::WindowTitle title = detail::windowTitleFor(environment);
    view->rootContext()->setContextProperty(QStringLiteral("AppTitle"), title.title);
    view->rootContext()->setContextProperty(QStringLiteral("ShowBetaTag"), title.showBetaTag);
}

void setTitleProperties(QQuickView* view) {
    setTitlePropertiesFor(view, environmentName());
}

void setVersionProperty(QQuickView* view) {
    if (view != nullptr) {
        view->rootContext()->setContextProperty(QStringLiteral("Version"),
                                                QString::fromUtf8(getVersionInfo().version));
    }
}

bool isKeyEvent(const QEvent* event) {
    return event != nullptr && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease);
}

bool isMouseEvent(const QEvent* event) {
    if (event == nullptr) {
        return false;
    }
    const QEvent::Type type = event->type();
    return type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
           type == QEvent::MouseMove;
}

bool isWheelEvent(const QEvent* event) {
    return event != nullptr && event->type() == QEvent::Wheel;
}

} // namespace vyx::apps
