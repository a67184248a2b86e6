import QtQuick
import QtQuick.Layouts

// Product symbol and name, the session's status line (one line, cut at the end) and the online dot.
Item {
    id: header
    objectName: "header"
    required property QtObject session

    implicitHeight: row.implicitHeight + 24

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 10

        Symbol {
            name: "display.and.arrow.down"
            size: Theme.symbolSize(18)
            color: Theme.cyan
            Layout.alignment: Qt.AlignVCenter
        }

        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter

            Text {
                text: qsTr("Korventa Support")
                font.pixelSize: Theme.headlineSize
                font.weight: Font.DemiBold
                color: Theme.primary
                Layout.fillWidth: true
            }
            Text {
                objectName: "statusLine"
                text: StatusWords.text(header.session.status, header.session.statusDetail)
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondary
                elide: Text.ElideRight
                maximumLineCount: 1
                wrapMode: Text.NoWrap
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Rectangle {
            objectName: "onlineIndicator"
            implicitWidth: 9
            implicitHeight: 9
            radius: 4.5
            color: header.session.online ? Theme.green : Theme.orange
            Layout.alignment: Qt.AlignVCenter
            Accessible.ignored: true
        }
    }
}
