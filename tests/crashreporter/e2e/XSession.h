#pragma once

// What a user does on the private X server: find a window, look at it, click in it. Clicks go
// through the XTest extension, like a real mouse.

#include <optional>

#include <QImage>

struct _XDisplay;

namespace cindraltest {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class XSession {
public:
    XSession();
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool ok() const { return mDisplay != nullptr && mFakeMotion != nullptr && mFakeButton != nullptr; }
    // A shown top-level window of this size, with its place on the screen.
    std::optional<Rect> findWindow(int width, int height);
    // The screen's content of `area`.
    QImage grab(const Rect& area);
    void click(int x, int y);

private:
    _XDisplay* mDisplay = nullptr;
    void* mXtst = nullptr;
    int (*mFakeMotion)(_XDisplay*, int, int, int, unsigned long) = nullptr;
    int (*mFakeButton)(_XDisplay*, unsigned int, int, unsigned long) = nullptr;
};

} // namespace cindraltest
