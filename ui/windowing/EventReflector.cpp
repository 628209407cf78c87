/*
 * Returns the global mouse cursor position to QML as a QPointF.
 */
#include "ui/windowing/EventReflector.h"

#include <QCursor>

namespace vyx::services::windowing {

QPointF CursorPosProvider::cursorPos() const {
    return QPointF(QCursor::pos());
}

} // namespace vyx::services::windowing
