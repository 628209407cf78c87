import QtQuick 2.15

// A page without window-control signals, caption-bar properties or background colour.
Rectangle {
    color: "#808080"
}
