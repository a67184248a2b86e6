import QtQuick
import QtQuick.Layouts

// What moved in the latest session, newest last ("Datei empfangen: Name, Größe"); hidden while nothing did.
ColumnLayout {
    id: list
    objectName: "activityList"
    required property QtObject activity
    // How many of the newest entries are shown.
    property int shown: 3

    visible: list.activity.entries.length > 0
    spacing: 1

    function sizeText(bytes) {
        const comma = n => n.toFixed(1).replace(".", ",")
        if (bytes < 1024) return qsTr("%1 Byte").arg(bytes)
        if (bytes < 1024 * 1024) return qsTr("%1 KB").arg(comma(bytes / 1024))
        if (bytes < 1024 * 1024 * 1024) return qsTr("%1 MB").arg(comma(bytes / (1024 * 1024)))
        return qsTr("%1 GB").arg(comma(bytes / (1024 * 1024 * 1024)))
    }

    Repeater {
        model: list.activity.entries.slice(-list.shown)
        delegate: Text {
            required property var modelData
            text: (modelData.what === "fileReceived" ? qsTr("Datei empfangen: %1, %2") : qsTr("Datei gesendet: %1, %2"))
                  .arg(modelData.name).arg(list.sizeText(modelData.size))
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            font.pixelSize: Theme.captionSize
            color: Theme.secondary
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
