import QtQuick

// A value the person reads out and may copy: selectable with the mouse, not editable.
TextEdit {
    readOnly: true
    selectByMouse: true
    selectByKeyboard: true
    activeFocusOnPress: true
    textFormat: TextEdit.PlainText
    wrapMode: TextEdit.NoWrap
    horizontalAlignment: TextEdit.AlignHCenter
    selectionColor: Theme.palette.highlight
    selectedTextColor: Theme.palette.highlightedText
    Accessible.role: Accessible.StaticText
}
