#include "ui/qtutils/ObjectMigrator.h"

#include <QCoreApplication>
#include <QThread>

#include "foundation/logging/Log.h"

namespace vyx::services::qtUtils {

namespace detail {

QEvent::Type objectMigrationCompleteType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType(-1));
    return type;
}

namespace {
// Registered before main, as the other process-wide types are.
[[maybe_unused]] const QEvent::Type gRegisteredAtStart = objectMigrationCompleteType();
} // namespace

} // namespace detail

bool ObjectMigrator::event(QEvent* event) {
    if (event->type() != detail::objectMigrationCompleteType()) {
        return false;
    }
    auto* complete = static_cast<detail::ObjectMigrationComplete*>(event);
    if (!complete->callback) {
        // Nothing may throw into the event loop; an empty callback is the caller's mistake.
        VYX_LOG_ERROR("Object migration completed without a callback");
        return true;
    }
    complete->callback(thread());
    return true;
}

void moveObjectToThread(QObject* object, QThread* thread) {
    if (object != nullptr) {
        object->moveToThread(thread);
    }
}

void migrate(ObjectMigrator& migrator, QObject* object, std::function<void(QThread*)> callback) {
    moveObjectToThread(object, migrator.thread());
    QCoreApplication::postEvent(&migrator, new detail::ObjectMigrationComplete(std::move(callback)),
                                Qt::NormalEventPriority);
}

} // namespace vyx::services::qtUtils
