/*
 * Plays the user on an X server: locates a window by its size, reads pixels from the screen and
 * sends mouse clicks. One display connection serves all calls, and the click functions are looked
 * up at run time in a library the constructor loads. Without a display, searches find nothing and
 * grabs come back black; clicks do nothing unless both functions were found too.
 */
#include "XSession.h"

#include <cstdlib>

#include <dlfcn.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace cindraltest {

XSession::XSession() {
    mDisplay = XOpenDisplay(nullptr);
    // The extension's library comes with the installed Qt; its development files do not.
    mXtst = dlopen("libXtst.so.6", RTLD_NOW);
    if (mXtst != nullptr) {
        mFakeMotion = reinterpret_cast<decltype(mFakeMotion)>(dlsym(mXtst, "XTestFakeMotionEvent"));
        mFakeButton = reinterpret_cast<decltype(mFakeButton)>(dlsym(mXtst, "XTestFakeButtonEvent"));
    }
}

XSession::~XSession() {
    if (mDisplay != nullptr) {
        // The display closes before the library is unloaded, because the extension hooks its own
        // cleanup into the display and XCloseDisplay calls it.
        XCloseDisplay(mDisplay);
    }
    if (mXtst != nullptr) {
        dlclose(mXtst);
    }
}

std::optional<Rect> XSession::findWindow(int width, int height) {
    if (mDisplay == nullptr) {
        return std::nullopt;
    }
    Window root = DefaultRootWindow(mDisplay);
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(mDisplay, root, &root, &parent, &children, &count) == 0) {
        return std::nullopt;
    }
    std::optional<Rect> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(mDisplay, children[i], &a) != 0 && a.map_state == IsViewable &&
            a.width == width && a.height == height) {
            // The children sit directly under the root window, so their position is the screen
            // position that grab and click expect.
            found = Rect{a.x, a.y, a.width, a.height};
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

QImage XSession::grab(const Rect& area) {
    QImage out(area.width, area.height, QImage::Format_RGB32);
    out.fill(Qt::black);
    if (mDisplay == nullptr) {
        return out;
    }
    XImage* image =
        XGetImage(mDisplay, DefaultRootWindow(mDisplay), area.x, area.y, static_cast<unsigned>(area.width),
                  static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return out;
    }
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            // Keeps the low 24 bits and sets full alpha: 0x123456 becomes 0xff123456.
            out.setPixel(x, y, static_cast<QRgb>(0xff000000u | (pixel & 0xffffffu)));
        }
    }
    XDestroyImage(image);
    return out;
}

void XSession::click(int x, int y) {
    if (!ok()) {
        return;
    }
    mFakeMotion(mDisplay, -1, x, y, 0);
    // XSync makes the server take the motion before the pause begins, so the press lands where the
    // pointer now is.
    XSync(mDisplay, False);
    usleep(50 * 1000);
    mFakeButton(mDisplay, 1, True, 0);
    XSync(mDisplay, False);
    usleep(50 * 1000);
    mFakeButton(mDisplay, 1, False, 0);
    XSync(mDisplay, False);
}

} // namespace cindraltest
