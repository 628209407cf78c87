#pragma once

#include <QObject>
#include <QString>

class QKeyEvent;

namespace vyx::zentha {

// QML type "GlobalKeyState": whether one key or key combination is held anywhere in the
// application. Watches every key event through an application-wide filter, never consuming one.
class KeyHandler : public QObject {
    Q_OBJECT
    Q_PROPERTY(int key READ key WRITE setKey NOTIFY keyChanged FINAL)
    Q_PROPERTY(QString sequence READ sequence WRITE setSequence NOTIFY sequenceChanged FINAL)
    Q_PROPERTY(bool disabled READ disabled WRITE setDisabled NOTIFY disabledChanged FINAL)
    Q_PROPERTY(bool held READ held NOTIFY heldChanged FINAL)
public:
    explicit KeyHandler(QObject* parent = nullptr);
    ~KeyHandler() override;

    int key() const { return mKey; }
    QString sequence() const { return mSequence; }
    bool held() const { return mHeld; }
    bool disabled() const { return mDisabled; }

    void setKey(int key);
    void setSequence(const QString& sequence);
    void setDisabled(bool disabled);

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void pressed();
    void released();
    void keyChanged();
    void sequenceChanged();
    void disabledChanged();
    void heldChanged(bool held);

private:
    bool matchesSequence(const QKeyEvent& event) const;
    bool matches(const QKeyEvent& event) const;

    // No key event carries -1, so a handler used with a sequence alone reacts to nothing else.
    int mKey = -1;
    QString mSequence;
    bool mHeld = false;
    bool mDisabled = false;
};

} // namespace vyx::zentha
