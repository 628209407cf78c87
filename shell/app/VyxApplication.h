#pragma once

// Shell-internal: the application object of the windowed programs.

#include <QApplication>
#include <QObject>

namespace vyx::apps {

// Swallows drag-and-drop aimed at any object of the program.
class DisableDropEventFilter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Logs every exception that escapes an event handler, then lets it go on.
class VyxApplication : public QApplication {
public:
    VyxApplication(int& argc, char** argv);
    ~VyxApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;
    static void LogEventHandlerException(const char* what, QObject* receiver, QEvent* event);

private:
    DisableDropEventFilter dropFilter;
};

} // namespace vyx::apps
