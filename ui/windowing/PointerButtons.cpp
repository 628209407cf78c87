/*
 * Asks the X server directly whether the primary mouse button is down, over a private connection
 * opened on the first query and then kept. A query waits for the server's reply. Another platform,
 * a failed connection, no screen or a failed reply gives Unknown, so a caller must not read that
 * as Released.
 */
#include "ui/windowing/PointerButtons.h"

#include <cstdlib>
#include <memory>

#include <QGuiApplication>

#include <xcb/xcb.h>

namespace vyx::services::windowing {

namespace {

struct XcbDisconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// A connection of our own: Qt's is private to its platform plugin.
xcb_connection_t* connection() {
    static std::unique_ptr<xcb_connection_t, XcbDisconnect> owned;
    static bool tried = false;
    if (!tried) {
        tried = true;
        int screen = 0;
        owned.reset(xcb_connect(nullptr, &screen));
        // xcb_connect never returns null, so a failure shows only here; tried stops later calls
        // from connecting again.
        if (xcb_connection_has_error(owned.get()) != 0) {
            owned.reset();
        }
    }
    return owned.get();
}

} // namespace

PointerButtonState primaryPointerButton() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        return PointerButtonState::Unknown;
    }
    xcb_connection_t* c = connection();
    if (c == nullptr) {
        return PointerButtonState::Unknown;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (screens.rem == 0) {
        return PointerButtonState::Unknown;
    }
    const xcb_query_pointer_cookie_t cookie = xcb_query_pointer(c, screens.data->root);
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(c, cookie, nullptr);
    if (reply == nullptr) {
        return PointerButtonState::Unknown;
    }
    const bool held = (reply->mask & XCB_BUTTON_MASK_1) != 0;
    // The reply is malloc memory owned by the caller.
    std::free(reply);
    return held ? PointerButtonState::Held : PointerButtonState::Released;
}

} // namespace vyx::services::windowing
