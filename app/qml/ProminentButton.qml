import QtQuick

// A button filled with a tint colour (the accent colour unless set), for the action the screen is about.
ActionButton {
    id: control
    property color tint: Theme.accent

    prominent: true

    background: Rectangle {
        implicitWidth: 80
        implicitHeight: 24
        radius: 4
        color: control.down ? Qt.darker(control.tint, 1.25)
                            : control.hovered ? Qt.lighter(control.tint, 1.08) : control.tint
        border.width: control.visualFocus ? 2 : 1
        border.color: control.visualFocus ? Theme.palette.highlight : Qt.darker(control.tint, 1.3)
    }
}
