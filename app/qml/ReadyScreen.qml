import QtQuick
import QtQuick.Layouts

// Registered and waiting: the device ID and the security code that the person reads to the supporter.
ColumnLayout {
    id: screen
    objectName: "readyScreen"
    required property QtObject session
    // The person asked for the list of past sessions ("Verlauf").
    signal historyRequested()

    spacing: 22

    Row {
        spacing: 6
        Layout.alignment: Qt.AlignHCenter
        Symbol {
            name: "checkmark.shield.fill"
            size: Theme.symbolSize(Theme.headlineSize)
            color: Theme.green
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: qsTr("Bereit für Verbindung")
            font.pixelSize: Theme.headlineSize
            font.weight: Font.DemiBold
            color: Theme.green
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    ColumnLayout {
        spacing: 6
        Layout.alignment: Qt.AlignHCenter
        Text {
            text: qsTr("Geräte-ID")
            font.pixelSize: Theme.captionSize
            color: Theme.secondary
            Layout.alignment: Qt.AlignHCenter
        }
        SelectableText {
            objectName: "deviceId"
            text: screen.session.deviceId
            font.family: Theme.monospaceFamily
            font.pixelSize: 30
            font.bold: true
            color: Theme.primary
            Layout.alignment: Qt.AlignHCenter
            Accessible.name: qsTr("Geräte-ID") + " " + text
        }
    }

    ColumnLayout {
        spacing: 6
        Layout.alignment: Qt.AlignHCenter
        Text {
            text: qsTr("Sicherheitscode")
            font.pixelSize: Theme.captionSize
            color: Theme.secondary
            Layout.alignment: Qt.AlignHCenter
        }
        SelectableText {
            objectName: "code"
            text: screen.session.code
            font.family: Theme.monospaceFamily
            font.pixelSize: 36
            font.bold: true
            font.letterSpacing: 6
            color: Theme.cyan
            Layout.alignment: Qt.AlignHCenter
            Accessible.name: qsTr("Sicherheitscode") + " " + text
        }
        Text {
            objectName: "codeNote"
            // After wrong codes were tried for this device the server renews the code; said for a while.
            text: screen.session.codeRenewedAfterGuesses
                  ? qsTr("Neuer Code: Jemand hat falsche Codes versucht.")
                  : qsTr("wird regelmäßig erneuert")
            font.pixelSize: Theme.caption2Size
            color: screen.session.codeRenewedAfterGuesses ? Theme.orange : Theme.tertiary
            Layout.alignment: Qt.AlignHCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Item { Layout.fillHeight: true }

    // What moved in the session that just ended, until the next one begins.
    ActivityList {
        activity: screen.session.activity
        shown: 5
        Layout.fillWidth: true
    }

    Text {
        text: qsTr("Nenne deinem Supporter diese ID und den Code. Du musst die Verbindung anschließend bestätigen.")
        font.pixelSize: Theme.captionSize
        color: Theme.secondary
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
    }

    ActionButton {
        objectName: "historyButton"
        text: qsTr("Verlauf")
        Layout.alignment: Qt.AlignHCenter
        onClicked: screen.historyRequested()
    }
}
