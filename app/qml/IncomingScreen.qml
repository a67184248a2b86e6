import QtQuick
import QtQuick.Layouts

// A supporter asks to connect: the person allows or refuses. A name the server checked is shown as
// checked; any other name is only what the requester typed, and the screen says so.
ColumnLayout {
    id: screen
    objectName: "incomingScreen"
    required property QtObject session
    readonly property bool verified: session.supporterVerified

    spacing: 18

    Symbol {
        name: screen.verified ? "checkmark.shield.fill" : "person.crop.circle.badge.questionmark"
        size: Theme.symbolSize(44)
        color: screen.verified ? Theme.green : Theme.orange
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
        objectName: "requesterIdentity"
        visible: screen.verified
        // Names come from the network: shown as plain text, never as markup.
        text: screen.session.supporterOrganisation.length > 0
              ? qsTr("Geprüft: %1 · %2").arg(screen.session.supporter).arg(screen.session.supporterOrganisation)
              : qsTr("Geprüft: %1").arg(screen.session.supporter)
        textFormat: Text.PlainText
        font.pixelSize: Theme.calloutSize
        font.bold: true
        color: Theme.green
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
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

    Text {
        objectName: "unverifiedWarning"
        visible: !screen.verified
        text: qsTr("Name nicht geprüft. Lass niemanden zu, den du nicht kennst.")
        font.pixelSize: Theme.calloutSize
        font.bold: true
        color: Theme.orange
        wrapMode: Text.Wrap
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
