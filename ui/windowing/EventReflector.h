#pragma once

#include <QPointF>
#include <QQuickItem>

namespace vyx::services::qml {

// Carries native window events to the page, which reacts to its signals.
class EventReflector : public QQuickItem {
    Q_OBJECT
public:
    using QQuickItem::QQuickItem;

signals:
    void altKeyPressed();
    void closeRootMenu();
    void setMaximizedButton(bool maximized);
    void beginResize();
    void endResize();
    void mouseBackButtonPressed();
    void mouseForwardButtonPressed();
    void requestCloseWindow();
};

} // namespace vyx::services::qml

namespace vyx::services::windowing {

// Offers the global cursor position to the page.
class CursorPosProvider : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE QPointF cursorPos() const;
};

} // namespace vyx::services::windowing
