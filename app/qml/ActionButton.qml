import QtQuick
import QtQuick.Controls.Fusion

// A push button of the window in the default style, with an optional symbol before its text
// (ProminentButton is the filled style). Tab reaches it, Return/Enter and Space press it, and a screen
// reader's press action clicks it (Qt Quick buttons do not act on that action by themselves).
Button {
    id: control
    property string symbol: ""
    // Set by ProminentButton: white text on the tint colour.
    property bool prominent: false

    font.pixelSize: Theme.bodySize
    focusPolicy: Qt.StrongFocus

    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    Accessible.role: Accessible.Button
    Accessible.name: control.text
    Accessible.onPressAction: control.clicked()

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight
        Row {
            id: label
            anchors.centerIn: parent
            spacing: 5
            Symbol {
                visible: control.symbol.length > 0
                name: control.symbol
                size: Theme.symbolSize(control.font.pixelSize)
                color: caption.color
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                id: caption
                text: control.text
                font: control.font
                color: control.prominent ? "white" : control.palette.buttonText
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
