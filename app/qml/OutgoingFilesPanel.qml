import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Korventa.Window

// Files the person sends to the supporter: "Datei senden…" opens Qt's file dialog (the desktop's own, its
// FileChooser portal, where Qt's platform theme has one); nothing leaves the machine unless picked there. Shows the
// supporter's request for a file, the running transfer with its cancel button, and how it ended. Nothing
// of it is offered while the supporter's console takes no files.
ColumnLayout {
    id: panel
    objectName: "outgoingFilesPanel"
    required property QtObject files
    required property bool allowed
    // Files can go to the supporter: their console opened the files channel (an older console never does)
    // and the person allows files.
    readonly property bool available: panel.allowed && panel.files.channelOpen

    // FileSending::State and ::Failure, by number.
    readonly property int state: panel.files.state
    readonly property bool running: state === 1 || state === 2

    spacing: 4


    function stateText() {
        switch (panel.state) {
        case 1: return qsTr("Warte auf den Supporter: %1").arg(panel.files.fileName)
        case 2: return qsTr("Sende %1 (%2 von %3)").arg(panel.files.fileName).arg(Theme.sizeText(panel.files.confirmed))
                                                    .arg(Theme.sizeText(panel.files.fileSize))
        case 3: return qsTr("Gesendet: %1").arg(panel.files.fileName)
        case 4:
            switch (panel.files.failure) {
            case 1: return qsTr("Der Supporter hat die Datei nicht angenommen.")
            case 2: return qsTr("Du hast das Senden abgebrochen.")
            case 3: return qsTr("Der Supporter hat das Senden abgebrochen.")
            case 4: return qsTr("Die Datei konnte nicht gelesen werden.")
            case 5: return qsTr("Die Datei kam beim Supporter nicht an.")
            case 6: return qsTr("Dateien sind nicht erlaubt.")
            default: return ""
            }
        default: return ""
        }
    }

    FilePicker {
        id: dialog
        title: qsTr("Datei an den Supporter senden")
        folder: panel.files.startFolder
        onPicked: (files) => panel.files.sendFiles(files)
    }
    // Files no longer allowed, or the console gone: the dialog goes too.
    onAvailableChanged: if (!panel.available) dialog.close()

    Rectangle {
        objectName: "fileRequest"
        visible: panel.files.requested && panel.available
        color: Theme.palette.base
        border.color: Theme.accent
        radius: 4
        implicitHeight: requestColumn.implicitHeight + 10
        Layout.fillWidth: true
        ColumnLayout {
            id: requestColumn
            anchors.fill: parent
            anchors.margins: 5
            spacing: 3
            Text {
                text: qsTr("Der Supporter bittet um eine Datei")
                font.pixelSize: Theme.bodySize
                font.bold: true
                color: Theme.primary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                visible: text.length > 0
                text: panel.files.requestReason
                textFormat: Text.PlainText
                wrapMode: Text.WrapAnywhere
                maximumLineCount: 3
                elide: Text.ElideRight
                font.pixelSize: Theme.calloutSize
                color: Theme.secondary
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            RowLayout {
                Item { Layout.fillWidth: true }
                ActionButton {
                    text: qsTr("Nein")
                    onClicked: panel.files.dismissRequest()
                }
                ProminentButton {
                    text: qsTr("Datei auswählen…")
                    onClicked: dialog.open()
                }
            }
        }
    }

    RowLayout {
        spacing: 6
        Layout.fillWidth: true
        Text {
            objectName: "outgoingFileStatus"
            visible: text.length > 0
            text: panel.stateText()
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            font.pixelSize: Theme.captionSize
            color: Theme.secondary
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item { visible: panel.stateText().length === 0; Layout.fillWidth: true }
        ActionButton {
            visible: panel.running
            text: qsTr("Senden abbrechen")
            onClicked: panel.files.cancel()
        }
        ActionButton {
            visible: panel.state === 3 || panel.state === 4
            text: qsTr("OK")
            onClicked: panel.files.dismiss()
        }
        ActionButton {
            objectName: "sendFileButton"
            visible: panel.available && !panel.running
            text: qsTr("Datei senden…")
            onClicked: dialog.open()
        }
    }
}
