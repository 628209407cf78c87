/*
 * Gives QML named values for window states, view types, dialog types and menu actions by
 * registering plain enums with Qt's meta-object system. The first three sit in a namespace with
 * its own meta-object, while the menu actions belong to a QObject class that adds nothing else.
 * Native code and pages exchange these as numbers, so changing a value changes its meaning on both
 * sides.
 */
#pragma once

#include <QObject>

// Enumerations the QML pages use to talk about windows, views, dialogs and menu actions.
namespace vyx::services::qml {

namespace bridgedEnums {
// Q_ENUM_NS works only in a namespace that carries this macro. The enums are unscoped, so their
// value names must be unique across the whole namespace.
Q_NAMESPACE

enum WindowState {
    // Consecutive numbers, not flags, and not interchangeable with Qt::WindowState: there full
    // screen is 4, which means WindowActive here. Convert by case, not by cast.
    WindowNoState = 0,
    WindowMinimized = 1,
    WindowMaximized = 2,
    WindowFullScreen = 3,
    WindowActive = 4,
};
Q_ENUM_NS(WindowState)

enum ViewType {
    SpaWebView = 0,
    AuthWebView = 1,
    ExternalWebView = 2,
    IgoWebView = 3,
};
Q_ENUM_NS(ViewType)

enum DialogType {
    Generic = 0,
    Error = 1,
};
Q_ENUM_NS(DialogType)

} // namespace bridgedEnums

class QmlMenu : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Values follow from position, starting at SETTINGS = 0. Inserting an entry renumbers those
    // after it: one added before HELP would move HELP from 31 to 32.
    enum MainMenu {
        SETTINGS,
        ACCOUNT_BILLING,
        ORDER_HISTORY,
        RELOAD_PAGE,
        GO_OFFLINE,
        ROADMAP,
        SIGN_OUT,
        RELOAD_LIBRARY,
        ADD_FRIEND,
        SET_STATUS_ONLINE,
        SET_STATUS_AWAY,
        SET_STATUS_INVISIBLE,
        NAV_HOME,
        NAV_STORE,
        NAV_LIBRARY,
        NAV_DOWNLOAD_QUEUE,
        NAV_FRIENDS_LIST,
        NAV_ACTIVE_CHAT,
        NAV_PROFILE,
        NAV_ACHIEVEMENTS,
        NAV_WISH_LIST,
        NAV_SEARCH,
        ZOOM_75,
        ZOOM_90,
        ZOOM_100,
        ZOOM_125,
        ZOOM_150,
        ZOOM_175,
        ZOOM_200,
        ZOOM_IN,
        ZOOM_OUT,
        HELP,
        FORUM,
        KETTERBY,
        SHORTCUTS,
        RESTART_APP,
        ABOUT,
        ATTRIBUTIONS,
        // The DEBUG_ entries run from here, 38, to the end, 81.
        DEBUG_LAUNCH_GAME_VIA_CFG,
        DEBUG_CRASH,
        DEBUG_ERROR_DIALOG,
        DEBUG_RELOAD_OVERRIDES_CFG,
        DEBUG_EXTERNAL_LOGIN_DIALOG,
        DEBUG_SIMULATE_HIGH_ENGAGEMENT,
        DEBUG_DOWNLOAD_GAME_VIA_CFG,
        DEBUG_SHOW_INSTALL_ERROR_MESSAGE_UNKNOWN,
        DEBUG_SHOW_INSTALL_ERROR_MESSAGE_RESTARTCLIENT,
        DEBUG_SHOW_INSTALL_ERROR_MESSAGE_RETRYDOWNLOAD,
        DEBUG_SHOW_INSTALL_ERROR_MESSAGE_TRYAGAINLATER,
        DEBUG_SHOW_INSTALL_ERROR_MESSAGE_CHECKINSTALLDIR,
        DEBUG_SHOW_INSTALL_ERROR_MESSAGE_CHECKINTERNETCONNECTION,
        DEBUG_SHOW_INSTALL_ERROR_MESSAGE_UPGRADEOS,
        DEBUG_SHOW_INSTALL_ERROR_MESSAGE_DISKFULL,
        DEBUG_SHOW_INSTALL_ERROR_INSTALLATION_FAILED,
        DEBUG_SHOW_GAME_LAUNCH_ERROR_MESSAGE_NOTINSTALLED,
        DEBUG_SHOW_GAME_LAUNCH_ERROR_MESSAGE_ALREADYRUNNING,
        DEBUG_SHOW_GAME_LAUNCH_ERROR_MESSAGE_UPDATEREQUIRED,
        DEBUG_SHOW_GAME_LAUNCH_ERROR_MESSAGE_LAUNCHFAILED,
        DEBUG_SHOW_IGO_WINDOW,
        DEBUG_DUMP_CONFIG,
        DEBUG_DIRECT_NAVIGATION,
        DEBUG_TOAST_INLINE_LITE,
        DEBUG_TOAST_INLINE_LITE_X_10,
        DEBUG_TOAST_INLINE_LITE_VARIATIONS,
        DEBUG_TOAST_STACKED,
        DEBUG_TOAST_STACKED_X_10,
        DEBUG_TOAST_INLINE,
        DEBUG_TOAST_GAME_INVITE,
        DEBUG_TOAST_INLINE_X_10,
        DEBUG_TOAST_LINE_WRAPPING,
        DEBUG_TOAST_WORD_WRAPPING,
        DEBUG_TOAST_IGO_INVITE,
        DEBUG_SHOW_UPDATE_BADGE,
        DEBUG_RESTART_FOR_UPDATE,
        DEBUG_RESTART_CLIENT,
        DEBUG_CLIENT_AUTO_UPDATE_OFF,
        DEBUG_CLIENT_AUTO_UPDATE_ON,
        DEBUG_ERROR_EVENT_CRITICAL,
        DEBUG_ERROR_EVENT_MAJOR,
        DEBUG_ERROR_EVENT_MINOR,
        DEBUG_SHOW_IGO_CONTROLS,
        DEBUG_TOGGLE_INTERNET,
    };
    // Makes the names readable through the meta-object, and has to follow the enum's definition.
    Q_ENUM(MainMenu)
};

} // namespace vyx::services::qml
