#include "ui/qtutils/ObjectMigrator.h"

#include <QEvent>
#include <QThread>

#include "foundation/core/QueuedCall.h"
#include "foundation/logging/Log.h"

namespace vyx::services::qtUtils {

bool ObjectMigrator::event(QEvent* event) {
    // Only the queued callbacks run here; everything else, deferred deletion included, is ignored.
    return event->type() == QEvent::MetaCall && QObject::event(event);
}

void moveObjectToThread(QObject* object, QThread* thread) {
    if (object != nullptr) {
        object->moveToThread(thread);
    }
}

void migrate(ObjectMigrator& migrator, QObject* object, std::function<void(QThread*)> callback) {
    moveObjectToThread(object, migrator.thread());
    ObjectMigrator* target = &migrator;
    (void)foundation::postQueued(target, [target, callback = std::move(callback)] {
        if (!callback) {
            // Nothing may throw into the event loop; an empty callback is the caller's mistake.
            VYX_LOG_ERROR("Object migration completed without a callback");
            return;
        }
        callback(target->thread());
    });
}

} // namespace vyx::services::qtUtils
