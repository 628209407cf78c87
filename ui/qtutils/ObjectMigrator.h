#pragma once

#include <functional>

#include <QObject>

class QThread;

namespace vyx::services::qtUtils {

// Lives on a chosen thread; moves other objects there and runs a callback on that thread once the
// move is done. Owners destroy it directly (it ignores deferred deletion).
class ObjectMigrator : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool event(QEvent* event) override;
};

// Moves `object` to the migrator's thread, then runs `callback` there with that thread. Any thread.
// A callback still queued when the migrator is destroyed is dropped.
void migrate(ObjectMigrator& migrator, QObject* object, std::function<void(QThread*)> callback);

// Moves an object to a thread.
void moveObjectToThread(QObject* object, QThread* thread);

} // namespace vyx::services::qtUtils
