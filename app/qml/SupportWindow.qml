import QtQuick
import QtQuick.Window

// The agent's one window: fixed 420 x 520, holding the support view of the session.
Window {
    id: window
    required property QtObject session

    width: 420
    height: 520
    minimumWidth: 420
    maximumWidth: 420
    minimumHeight: 520
    maximumHeight: 520
    title: qsTr("Korventa Support")
    color: Theme.windowBackground

    SupportView {
        objectName: "supportView"
        anchors.fill: parent
        session: window.session
    }
}
