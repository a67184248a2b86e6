import QtQuick
import QtQuick.Layouts

// A supporter asks to connect: the person allows or refuses.
ColumnLayout {
    id: screen
    objectName: "incomingScreen"
    required property QtObject session

    spacing: 18

    Symbol {
        name: "person.crop.circle.badge.questionmark"
        size: Theme.symbolSize(44)
        color: Theme.orange
        Layout.alignment: Qt.AlignHCenter
    }

    Text {
        text: qsTr("Verbindung zulassen?")
        font.pixelSize: Theme.title3Size
        font.bold: true
        color: Theme.primary
        Layout.alignment: Qt.AlignHCenter
    }

    Text {
        objectName: "requestMessage"
        // The name comes from the network: shown as plain text, never as markup.
        text: screen.session.supporter.length > 0
              ? qsTr("%1 möchte deinen Mac fernsteuern.").arg(screen.session.supporter)
              : qsTr("Ein Supporter möchte sich verbinden.")
        textFormat: Text.PlainText
        font.pixelSize: Theme.calloutSize
        color: Theme.secondary
        wrapMode: Text.Wrap
        // Wraps as far as a real name needs; an absurdly long one is cut so the buttons stay visible.
        maximumLineCount: 6
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Item { Layout.fillHeight: true }

    RowLayout {
        spacing: 12
        Layout.fillWidth: true

        ActionButton {
            objectName: "denyButton"
            text: qsTr("Ablehnen")
            onClicked: screen.session.deny()
            Layout.fillWidth: true
            Layout.preferredWidth: 1
        }
        ProminentButton {
            objectName: "approveButton"
            text: qsTr("Zulassen")
            onClicked: screen.session.approve()
            Layout.fillWidth: true
            Layout.preferredWidth: 1
        }
    }
}
