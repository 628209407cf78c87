/*
 * Follows key events through a filter on the application object and turns them into one held state
 * with pressed and released signals. The filter sends them through matches, which accepts the
 * sequence or the single key.
 */
#include "ui/zentha/KeyHandler.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>

namespace vyx::zentha {

KeyHandler::KeyHandler(QObject* parent) : QObject(parent) {
    // A handler built before the application object exists gets no filter and so sees no keys.
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->installEventFilter(this);
    }
}

KeyHandler::~KeyHandler() {
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeEventFilter(this);
    }
}

void KeyHandler::setKey(int key) {
    if (key != mKey) {
        mKey = key;
        emit keyChanged();
    }
}

void KeyHandler::setSequence(const QString& sequence) {
    if (sequence != mSequence) {
        mSequence = sequence;
        emit sequenceChanged();
    }
}

void KeyHandler::setDisabled(bool disabled) {
    if (disabled == mDisabled) {
        return;
    }
    mDisabled = disabled;
    emit disabledChanged();
    // While disabled the filter ignores events and would miss the key's release, so a held key is
    // released here.
    if (mDisabled && mHeld) {
        mHeld = false;
        emit released();
        emit heldChanged(false);
    }
}

bool KeyHandler::matchesSequence(const QKeyEvent& event) const {
    if (mSequence.isEmpty()) {
        return false;
    }
    const int code = event.key();
    if (code == Qt::Key_unknown || code == Qt::Key_Shift || code == Qt::Key_Control || code == Qt::Key_Meta ||
        code == Qt::Key_Alt) {
        return false;
    }
    int combination = code;
    const Qt::KeyboardModifiers mods = event.modifiers();
    // Modifier bits don't overlap key codes, so adding works like OR: Ctrl+S is 0x04000000 + 0x53.
    // The keypad modifier is left out.
    for (const Qt::KeyboardModifier m :
         {Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier, Qt::MetaModifier}) {
        if (mods.testFlag(m)) {
            combination += static_cast<int>(m);
        }
    }
    // Both sides go through QKeySequence, so differences in spelling such as letter case don't
    // matter.
    const QString wanted =
        QKeySequence(mSequence, QKeySequence::NativeText).toString(QKeySequence::NativeText);
    return wanted == QKeySequence(combination).toString(QKeySequence::NativeText);
}

bool KeyHandler::matches(const QKeyEvent& event) const {
    return matchesSequence(event) || event.key() == mKey;
}

bool KeyHandler::eventFilter(QObject* watched, QEvent* event) {
    if (mDisabled) {
        return false;
    }
    const QEvent::Type type = event->type();
    if (type == QEvent::KeyPress || type == QEvent::KeyRelease) {
        const auto* key = static_cast<const QKeyEvent*>(event);
        // One key press can pass the filter several times on its way through receivers; mHeld lets
        // only the first count.
        if (!mHeld && type == QEvent::KeyPress && !key->isAutoRepeat() && matches(*key)) {
            mHeld = true;
            emit pressed();
            emit heldChanged(true);
        }
        if (mHeld && type == QEvent::KeyRelease && !key->isAutoRepeat() && matches(*key)) {
            mHeld = false;
            emit released();
            emit heldChanged(false);
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace vyx::zentha
