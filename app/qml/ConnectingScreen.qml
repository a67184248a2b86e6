import QtQuick
import QtQuick.Controls.Fusion

// Not registered with the server yet: a progress indicator and the session's status text.
Item {
    id: screen
    objectName: "connectingScreen"
    required property QtObject session

    Column {
        anchors.centerIn: parent
        width: parent.width
        spacing: 14

        BusyIndicator {
            running: true
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Text {
            objectName: "connectingStatus"
            text: StatusWords.text(screen.session.status, screen.session.statusDetail)
            textFormat: Text.PlainText
            font.pixelSize: Theme.bodySize
            color: Theme.secondary
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            width: parent.width
        }
    }
}
