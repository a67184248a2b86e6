import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts

// The chat with the supporter on the connected screen: the messages of the session as plain text, a line
// to write in (Enter sends) and a mark while the supporter's messages are unread. The mark goes once the
// person is in the writing line.
ColumnLayout {
    id: area
    objectName: "chatArea"
    required property QtObject chat
    required property string supporter
    // The code of the person's last attempt that was not sent (SessionChat::SendResult), 0 when none.
    property int refusal: 0

    spacing: 4

    function submit() {
        const result = area.chat.send(input.text)
        area.refusal = result
        if (result === 0)
            input.clear()
    }

    function refusalText(code) {
        switch (code) {
        case 2: return qsTr("Die Nachricht ist zu lang.")
        case 3: return qsTr("Der Supporter ist noch nicht erreichbar.")
        default: return ""
        }
    }

    Connections {
        target: area.chat
        function onUnreadChanged() {
            if (area.chat.unread > 0 && input.activeFocus)
                area.chat.markRead()
        }
    }

    RowLayout {
        spacing: 6
        Layout.fillWidth: true
        Text {
            text: qsTr("Chat")
            font.pixelSize: Theme.calloutSize
            font.bold: true
            color: Theme.primary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Rectangle {
            objectName: "chatUnread"
            visible: area.chat.unread > 0
            radius: height / 2
            color: Theme.red
            implicitHeight: unreadText.implicitHeight + 2
            implicitWidth: unreadText.implicitWidth + 10
            Accessible.role: Accessible.StaticText
            Accessible.name: qsTr("%n ungelesene Nachricht(en)", "", area.chat.unread)
            Text {
                id: unreadText
                anchors.centerIn: parent
                text: qsTr("neu")
                font.pixelSize: Theme.captionSize
                color: "white"
            }
        }
        Item { Layout.fillWidth: true }
    }

    Rectangle {
        color: Theme.palette.base
        border.color: Theme.separator
        radius: 3
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 40

        ListView {
            id: list
            objectName: "chatMessages"
            anchors.fill: parent
            anchors.margins: 4
            clip: true
            spacing: 2
            model: area.chat.messages
            onCountChanged: list.positionViewAtEnd()
            Accessible.role: Accessible.List
            Accessible.name: qsTr("Chatverlauf")
            delegate: Text {
                required property var modelData
                width: ListView.view.width
                text: (modelData.fromSupporter ? (area.supporter.length > 0 ? area.supporter : qsTr("Supporter"))
                                               : qsTr("Du")) + ": " + modelData.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: Theme.calloutSize
                color: modelData.fromSupporter ? Theme.primary : Theme.secondary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    RowLayout {
        spacing: 6
        Layout.fillWidth: true
        TextField {
            id: input
            objectName: "chatInput"
            placeholderText: qsTr("Nachricht an den Supporter")
            font.pixelSize: Theme.calloutSize
            // Characters, not bytes: the session checks the byte limit and says when a text is over it.
            maximumLength: 4096
            Layout.fillWidth: true
            onAccepted: area.submit()
            onTextChanged: area.refusal = 0
            onActiveFocusChanged: if (activeFocus) area.chat.markRead()
            Accessible.role: Accessible.EditableText
            Accessible.name: qsTr("Nachricht an den Supporter")
        }
        ActionButton {
            objectName: "chatSendButton"
            text: qsTr("Senden")
            onClicked: area.submit()
        }
    }

    Text {
        objectName: "chatRefusal"
        visible: text.length > 0
        text: area.refusalText(area.refusal)
        font.pixelSize: Theme.captionSize
        color: Theme.red
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
