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


    Repeater {
        model: list.activity.entries.slice(-list.shown)
        delegate: Text {
            required property var modelData
            text: (modelData.what === "fileReceived" ? qsTr("Datei empfangen: %1, %2") : qsTr("Datei gesendet: %1, %2"))
                  .arg(modelData.name).arg(Theme.sizeText(modelData.size))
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
