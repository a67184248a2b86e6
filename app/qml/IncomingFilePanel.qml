import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts

// A file the supporter sends: the question whether to take it, then its progress with a cancel button,
// then where it went ("Ordner öffnen") or why it did not arrive. Hidden while nothing is on its way.
Rectangle {
    id: panel
    objectName: "incomingFilePanel"
    required property QtObject file

    // FileReceiving::State and ::Failure, by number.
    readonly property int state: panel.file.state
    readonly property bool asking: state === 1
    readonly property bool receiving: state === 2
    readonly property bool saved: state === 3
    readonly property bool ended: state === 4

    visible: state !== 0
    color: Theme.palette.base
    border.color: panel.asking ? Theme.accent : Theme.separator
    border.width: panel.asking ? 2 : 1
    radius: 4
    implicitHeight: content.implicitHeight + 12


    function failureText(failure) {
        switch (failure) {
        case 1: return qsTr("Du hast die Datei abgelehnt.")
        case 2: return qsTr("Keine Antwort — die Datei wurde abgelehnt.")
        case 3: return qsTr("Du hast die Übertragung abgebrochen.")
        case 4: return qsTr("Der Supporter hat die Übertragung abgebrochen.")
        case 5: return qsTr("Die Datei kam beschädigt an und wurde gelöscht.")
        case 6: return qsTr("Der Speicherplatz reicht nicht — die Datei wurde gelöscht.")
        case 7: return qsTr("Die Datei konnte nicht gespeichert werden.")
        case 8: return qsTr("Die Übertragung war fehlerhaft und wurde abgebrochen.")
        case 9: return qsTr("Dateien sind nicht erlaubt — die Übertragung wurde abgebrochen.")
        default: return ""
        }
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 6
        spacing: 4

        Text {
            objectName: "incomingFileTitle"
            text: panel.asking ? qsTr("Datei empfangen?")
                  : panel.receiving ? qsTr("Datei wird empfangen")
                  : panel.saved ? qsTr("Datei gespeichert") : qsTr("Datei nicht empfangen")
            font.pixelSize: Theme.bodySize
            font.bold: true
            color: Theme.primary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "incomingFileDetails"
            text: panel.asking
                  ? qsTr("%1 (%2) von %3").arg(panel.file.fileName).arg(Theme.sizeText(panel.file.fileSize))
                        .arg(panel.file.supporter.length > 0 ? panel.file.supporter : qsTr("deinem Supporter"))
                  : panel.ended ? panel.failureText(panel.file.failure)
                  : qsTr("%1 (%2)").arg(panel.file.fileName).arg(Theme.sizeText(panel.file.fileSize))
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
        ProgressBar {
            objectName: "incomingFileProgress"
            visible: panel.receiving
            from: 0
            to: Math.max(1, panel.file.fileSize)
            value: panel.file.received
            Layout.fillWidth: true
            Accessible.role: Accessible.ProgressBar
            Accessible.name: qsTr("Empfangen: %1 von %2").arg(Theme.sizeText(panel.file.received))
                                                         .arg(Theme.sizeText(panel.file.fileSize))
        }
        RowLayout {
            spacing: 6
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            ActionButton {
                visible: panel.asking
                text: qsTr("Ablehnen")
                onClicked: panel.file.refuse()
            }
            ProminentButton {
                visible: panel.asking
                text: qsTr("Annehmen")
                onClicked: panel.file.accept()
            }
            ActionButton {
                visible: panel.receiving
                text: qsTr("Abbrechen")
                onClicked: panel.file.cancel()
            }
            ActionButton {
                visible: panel.saved
                text: qsTr("Ordner öffnen")
                onClicked: Qt.openUrlExternally(panel.file.folderUrl)
            }
            ActionButton {
                visible: panel.saved || panel.ended
                text: qsTr("OK")
                onClicked: panel.file.dismiss()
            }
        }
    }
}
