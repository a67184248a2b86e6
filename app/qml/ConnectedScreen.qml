import QtQuick
import QtQuick.Layouts

// A remote session runs: the screen is being shared, and the person can end it.
ColumnLayout {
    id: screen
    objectName: "connectedScreen"
    required property QtObject session

    spacing: 18

    Symbol {
        name: "dot.radiowaves.left.and.right"
        size: Theme.symbolSize(44)
        color: Theme.red
        Layout.alignment: Qt.AlignHCenter
    }

    Text {
        text: qsTr("Supporter verbunden")
        font.pixelSize: Theme.title3Size
        font.bold: true
        color: Theme.primary
        Layout.alignment: Qt.AlignHCenter
    }

    Text {
        text: qsTr("Dein Bildschirm wird gerade übertragen und kann ferngesteuert werden.")
        font.pixelSize: Theme.calloutSize
        color: Theme.secondary
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
    }

    Text {
        objectName: "supporterName"
        visible: text.length > 0
        text: screen.session.supporter
        textFormat: Text.PlainText
        font.family: Theme.monospaceFamily
        font.pixelSize: Theme.captionSize
        color: Theme.secondary
        wrapMode: Text.Wrap
        // An absurdly long name is cut so the hang-up button stays visible.
        maximumLineCount: 3
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
    }

    Item { Layout.fillHeight: true }

    ProminentButton {
        objectName: "hangupButton"
        text: qsTr("Verbindung beenden")
        symbol: "xmark.circle.fill"
        tint: Theme.red
        onClicked: screen.session.hangup()
        Layout.fillWidth: true
    }
}
