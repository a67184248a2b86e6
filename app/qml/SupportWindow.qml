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
    // While a supporter sees the screen the title says so, also in the task bar and window switcher.
    title: window.session.sessionRunning ? qsTr("Korventa Support — Bildschirm wird geteilt")
                                         : qsTr("Korventa Support")
    color: Theme.windowBackground

    SupportView {
        objectName: "supportView"
        anchors.fill: parent
        session: window.session
    }
}
