import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts

// "Verlauf": the remote sessions on this computer, newest first — who asked (and whether the server had
// checked them), when, how long and what moved. Never what the chat or the clipboard said.
ColumnLayout {
    id: screen
    objectName: "historyScreen"
    required property QtObject session
    // The person is done with the list.
    signal closed()

    spacing: 10

    function durationText(ms) {
        const minutes = Math.round(ms / 60000)
        if (minutes < 1) return qsTr("unter 1 Min.")
        if (minutes < 60) return qsTr("%1 Min.").arg(minutes)
        return qsTr("%1 Std. %2 Min.").arg(Math.floor(minutes / 60)).arg(minutes % 60)
    }
    function whoText(entry) {
        const name = entry.supporter.length > 0 ? entry.supporter : qsTr("Unbekannt")
        if (!entry.verified) return qsTr("%1 (nicht geprüft)").arg(name)
        return entry.organisation.length > 0 ? qsTr("Geprüft: %1 · %2").arg(name).arg(entry.organisation)
                                             : qsTr("Geprüft: %1").arg(name)
    }
    function countText(n, one, many) { return n === 1 ? one : many.arg(n) }
    function movedText(entry) {
        const received = entry.files.filter(f => f.direction === "toPerson").length
        const sent = entry.files.length - received
        const parts = []
        if (received > 0) parts.push(countText(received, qsTr("1 Datei empfangen"), qsTr("%1 Dateien empfangen")))
        if (sent > 0) parts.push(countText(sent, qsTr("1 Datei gesendet"), qsTr("%1 Dateien gesendet")))
        if (entry.filesOmitted > 0) parts.push(qsTr("%1 weitere Dateien").arg(entry.filesOmitted))
        const clipboard = entry.clipboard.toPerson.count + entry.clipboard.fromPerson.count
        if (clipboard > 0) parts.push(countText(clipboard, qsTr("1 Text über die Zwischenablage"),
                                                qsTr("%1 Texte über die Zwischenablage")))
        const chat = entry.chat.toPerson + entry.chat.fromPerson
        if (chat > 0) parts.push(countText(chat, qsTr("1 Chat-Nachricht"), qsTr("%1 Chat-Nachrichten")))
        return parts.length > 0 ? parts.join(" · ") : qsTr("Nichts übertragen")
    }

    Text {
        text: qsTr("Verlauf")
        font.pixelSize: Theme.headlineSize
        font.weight: Font.DemiBold
        color: Theme.primary
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    Text {
        objectName: "historyEmpty"
        visible: list.count === 0
        text: qsTr("Noch keine Sitzungen auf diesem Computer.")
        font.pixelSize: Theme.calloutSize
        color: Theme.secondary
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    ListView {
        id: list
        objectName: "historyList"
        model: screen.session.history.entries
        clip: true
        spacing: 10
        boundsBehavior: Flickable.StopAtBounds
        Layout.fillWidth: true
        Layout.fillHeight: true
        ScrollBar.vertical: ScrollBar {}
        Accessible.role: Accessible.List
        Accessible.name: qsTr("Verlauf")

        delegate: Column {
            id: row
            required property var modelData
            width: ListView.view.width - 12
            spacing: 1

            Text {
                objectName: "historyWho"
                width: row.width
                text: screen.whoText(row.modelData)
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: Theme.bodySize
                font.weight: Font.DemiBold
                color: row.modelData.verified ? Theme.green : Theme.primary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                width: row.width
                text: Qt.formatDateTime(new Date(row.modelData.startedAtMs), "dd.MM.yyyy, HH:mm") + " · "
                      + screen.durationText(row.modelData.durationMs)
                font.pixelSize: Theme.captionSize
                color: Theme.secondary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "historyMoved"
                width: row.width
                text: screen.movedText(row.modelData)
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: Theme.captionSize
                color: Theme.secondary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Repeater {
                model: row.modelData.files.slice(0, 3)
                delegate: Text {
                    required property var modelData
                    width: row.width
                    text: (modelData.direction === "toPerson" ? qsTr("Datei empfangen: %1, %2") : qsTr("Datei gesendet: %1, %2"))
                          .arg(modelData.name).arg(Theme.sizeText(modelData.size))
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    font.pixelSize: Theme.captionSize
                    color: Theme.tertiary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }

    ActionButton {
        objectName: "historyBack"
        text: qsTr("Zurück")
        Layout.alignment: Qt.AlignHCenter
        onClicked: screen.closed()
    }
}
