#pragma once

#include <string>

#include <QString>

class QEvent;
class QQuickView;

namespace vyx::apps {

// "AppTitle" and "ShowBetaTag" on the view's root context for the current environment.
void setTitleProperties(QQuickView* view);
void setTitlePropertiesFor(QQuickView* view, const std::string& environment);
// "Version" on the view's root context.
void setVersionProperty(QQuickView* view);

bool isKeyEvent(const QEvent* event);
// Press, release and move; not double-click.
bool isMouseEvent(const QEvent* event);
bool isWheelEvent(const QEvent* event);

namespace detail {
struct WindowTitle {
    QString title;
    bool showBetaTag = false;
};
WindowTitle windowTitleFor(const std::string& environment);
} // namespace detail

} // namespace vyx::apps
