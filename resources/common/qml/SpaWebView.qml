import QtQuick 2.15
import QtWebEngine 1.10
import QtWebChannel 1.0
import WebWindowProxy 1.0

// The main window's page: a web page under a caption bar. The native side sets "urlStr", reads the
// "webEngineView" item and hears the loading status.
Rectangle {
    id: root
    color: "#ffffff"

    signal minimizeWindow()
    signal maximizeWindow()
    signal normalizeWindow()
    signal closeWindow()
    signal closeToSystemTray()
    signal show(int state)
    signal pageLoadingStatusChanged(string status)
    signal pageLoadFailed(string url, int errorCode, string errorString)

    property int captionBarHeight: 30
    property int captionBarLeftDragBounds: 0
    property int captionBarRightDragBounds: width - 100

    WebWindowProxy { id: windowProxy }

    Rectangle {
        id: captionBar
        x: 0; y: 0; width: parent.width; height: root.captionBarHeight
        color: "#1d2033"
        Text {
            anchors.right: parent.right; anchors.rightMargin: 10; anchors.verticalCenter: parent.verticalCenter
            text: "\u2715"; color: "#ffffff"
            MouseArea { anchors.fill: parent; anchors.margins: -8; onClicked: root.closeWindow() }
        }
    }

    WebEngineView {
        id: webEngineView
        objectName: "webEngineView"
        x: 0; y: root.captionBarHeight; width: parent.width; height: parent.height - root.captionBarHeight
        url: urlStr
        webChannel: WebChannel { id: channel }

        onLoadingChanged: {
            switch (loadRequest.status) {
            case WebEngineView.LoadStartedStatus: root.pageLoadingStatusChanged("started"); break;
            case WebEngineView.LoadStoppedStatus: root.pageLoadingStatusChanged("stopped"); break;
            case WebEngineView.LoadSucceededStatus: root.pageLoadingStatusChanged("succeeded"); break;
            case WebEngineView.LoadFailedStatus:
                root.pageLoadFailed(loadRequest.url, loadRequest.errorCode, loadRequest.errorString);
                root.pageLoadingStatusChanged("failed");
                break;
            }
        }
        // Links that leave the page open in the desktop browser, if allowed.
        onNewViewRequested: windowProxy.newViewRequested(request.requestedUrl)
        // A page that closes itself closes the window, so nobody waits on it.
        onWindowCloseRequested: root.closeWindow()
    }
}
