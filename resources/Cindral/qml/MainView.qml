import QtQuick 2.15

// The crash reporter's consent window: asks whether the crash report may be sent, and offers to
// leave or to restart the game client's background service. Native side: "FlowInterface".
// The texts are plain: the string tables hold no entries for this page yet.
Rectangle {
    id: root
    width: 594
    height: 430
    color: "#1d2330"

    // Window-control signals and the caption bar the native view answers hit tests from.
    signal closeWindow()
    signal minimizeWindow()
    property int captionBarHeight: 40
    property int captionBarLeftDragBounds: 0
    property int captionBarRightDragBounds: 540

    readonly property bool sending: !!FlowInterface && FlowInterface.stage === "showProgressView"

    Rectangle {
        id: captionBar
        objectName: "captionBar"
        x: 0; y: 0; width: root.width; height: root.captionBarHeight
        color: "#2b3345"

        Text {
            x: 16; anchors.verticalCenter: parent.verticalCenter
            text: "Lumora"
            color: "#ffffff"
            font.pixelSize: 15
        }

        // Closing the window is the same as leaving.
        Rectangle {
            id: closeButton
            objectName: "closeButton"
            x: parent.width - 48; y: 4; width: 44; height: 32
            color: closeArea.containsMouse ? "#c0392b" : "transparent"
            Text {
                anchors.centerIn: parent
                text: "\u2715"
                color: "#ffffff"
                font.pixelSize: 16
            }
            MouseArea {
                id: closeArea
                anchors.fill: parent
                hoverEnabled: true
                onClicked: root.closeWindow()
            }
        }
    }

    Column {
        x: 32; y: 72; width: root.width - 64
        spacing: 16
        visible: !root.sending

        Text {
            width: parent.width
            text: "Something went wrong"
            color: "#ffffff"
            font.pixelSize: 26
            font.bold: true
        }
        Text {
            width: parent.width
            wrapMode: Text.WordWrap
            text: "A program of the game client stopped unexpectedly. A crash report with the " +
                       "program's log and a memory snapshot can be sent to help us fix the problem. " +
                       "Your user name is removed from the report."
            color: "#c8cfdc"
            font.pixelSize: 15
        }
    }

    // The consent box; its first state comes from the native side.
    Item {
        id: consent
        objectName: "consentBox"
        property bool checked: typeof sendCrashReport !== "undefined" ? sendCrashReport : false
        x: 32; y: 286; width: root.width - 64; height: 36
        visible: !root.sending
        onCheckedChanged: if (FlowInterface) FlowInterface.sendCrashReport = checked
        Component.onCompleted: if (FlowInterface) FlowInterface.sendCrashReport = checked

        Rectangle {
            id: box
            x: 0; anchors.verticalCenter: parent.verticalCenter
            width: 24; height: 24; radius: 4
            color: consent.checked ? "#e0533d" : "transparent"
            border.color: consent.checked ? "#e0533d" : "#8a93a6"
            border.width: 2
            Text {
                anchors.centerIn: parent
                visible: consent.checked
                text: "\u2713"
                color: "#ffffff"
                font.pixelSize: 16
            }
        }
        Text {
            x: 36; anchors.verticalCenter: parent.verticalCenter
            text: "Send the crash report"
            color: "#ffffff"
            font.pixelSize: 15
        }
        MouseArea {
            anchors.fill: parent
            onClicked: consent.checked = !consent.checked
        }
    }

    Rectangle {
        id: restartButton
        objectName: "restartButton"
        x: 32; y: 354; width: 250; height: 44; radius: 4
        color: restartArea.pressed ? "#3b4660" : "#2b3345"
        border.color: "#8a93a6"
        visible: !root.sending
        Text {
            anchors.centerIn: parent
            text: "Restart background service"
            color: "#ffffff"
            font.pixelSize: 15
        }
        MouseArea {
            id: restartArea
            anchors.fill: parent
            onClicked: if (FlowInterface) FlowInterface.restartAppClicked()
        }
    }

    Rectangle {
        id: leaveButton
        objectName: "leaveButton"
        x: root.width - 32 - 200; y: 354; width: 200; height: 44; radius: 4
        color: leaveArea.pressed ? "#b8412f" : "#e0533d"
        visible: !root.sending
        Text {
            anchors.centerIn: parent
            text: "Close"
            color: "#ffffff"
            font.pixelSize: 15
            font.bold: true
        }
        MouseArea {
            id: leaveArea
            anchors.fill: parent
            onClicked: if (FlowInterface) FlowInterface.exitClicked()
        }
    }

    Text {
        anchors.centerIn: parent
        visible: root.sending
        text: "Sending the crash report\u2026"
        color: "#ffffff"
        font.pixelSize: 18
    }
}
