import QtQuick 2.15

Item {
    property color backgroundColor: "#ff8000"
}
