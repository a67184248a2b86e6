import QtQuick
import QtQuick.Layouts

// One permission: its state as a symbol, its title, and while it is missing a button that asks for it.
Item {
    id: row
    property string title
    property bool granted
    signal requested()

    // Same height with or without the button, so the rows do not jump when a permission arrives.
    implicitHeight: Math.max(layout.implicitHeight, openButton.implicitHeight) + 8

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        spacing: 8

        Symbol {
            objectName: "stateSymbol"
            name: row.granted ? "checkmark.circle.fill" : "circle"
            color: row.granted ? Theme.green : Theme.secondary
            Layout.alignment: Qt.AlignVCenter
        }
        Text {
            // The row titles are names of system settings, shown as they are.
            text: row.title
            font.pixelSize: Theme.bodySize
            color: Theme.primary
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
        }
        ActionButton {
            id: openButton
            objectName: "openButton"
            visible: !row.granted
            text: qsTr("Öffnen")
            onClicked: row.requested()
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
