import QtQuick 2.15
import QmlBridgedEnums 1.0
import QmlMenuEnum 1.0

// A page with a green caption bar over a blue body, the window-control signals and counters of
// what the event reflector told it.
Rectangle {
    id: root
    color: "#2040c0"

    signal minimizeWindow()
    signal maximizeWindow()
    signal normalizeWindow()
    signal closeWindow()
    signal closeToSystemTray()
    signal show(int state)

    property int captionBarHeight: 30
    property int captionBarLeftDragBounds: 0
    property int captionBarRightDragBounds: 300
    property int fullScreenState: BridgedEnums.WindowFullScreen
    property int signOutAction: MenuActions.SIGN_OUT
    property int altPresses: 0
    property int closeRequests: 0
    property int resizeBegins: 0
    property int resizeEnds: 0
    property string quickViewName: typeof QuickView !== "undefined" && QuickView ? "set" : ""

    Rectangle {
        x: 0; y: 0; width: parent.width; height: root.captionBarHeight
        color: "#00ff00"
    }

    Connections {
        target: eventReflector
        function onAltKeyPressed() { root.altPresses++ }
        function onRequestCloseWindow() { root.closeRequests++ }
        function onBeginResize() { root.resizeBegins++ }
        function onEndResize() { root.resizeEnds++ }
    }
}
