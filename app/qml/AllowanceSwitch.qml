import QtQuick
import QtQuick.Controls.Fusion

// One of the person's switches of the running session. Tab reaches it, Space flips it, and a screen
// reader's toggle or press action flips it too (Qt Quick controls do not act on those by themselves).
Switch {
    id: control

    font.pixelSize: Theme.calloutSize
    focusPolicy: Qt.StrongFocus
    padding: 2
    topPadding: 1
    bottomPadding: 1

    // toggle() alone does not tell the owner (no toggled()): every way of flipping goes through here.
    function flip() {
        control.toggle()
        control.toggled()
    }

    Keys.onReturnPressed: control.flip()
    Keys.onEnterPressed: control.flip()

    Accessible.role: Accessible.CheckBox
    Accessible.name: control.text
    Accessible.checkable: true
    Accessible.checked: control.checked
    Accessible.onToggleAction: control.flip()
    Accessible.onPressAction: control.flip()
}
