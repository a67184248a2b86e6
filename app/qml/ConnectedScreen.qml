import QtQuick
import QtQuick.Layouts

// A remote session runs: the screen is being shared, and the person can end it. The person always sees
// who is connected and for how long, decides with three switches what the supporter may do, and can chat
// with them; at the set interval the screen asks whether the session may go on.
ColumnLayout {
    id: screen
    objectName: "connectedScreen"
    required property QtObject session

    // Read once per session (not on every tick), so the clock costs the session no property reads.
    readonly property real startedAt: screen.session.sessionStartedAtMs
    readonly property bool asking: screen.session.reconfirmPending
    // The person allowed watching only (the desktop's dialog, or a desktop without remote input).
    readonly property bool watchOnly: !screen.session.accessibilityGranted || !screen.session.allowances.control
    property real now: Date.now()

    // "m:ss" under an hour, "h:mm:ss" after.
    function duration(ms) {
        const total = Math.max(0, Math.floor(ms / 1000))
        const h = Math.floor(total / 3600)
        const m = Math.floor(total / 60) % 60
        const s = total % 60
        const two = n => (n < 10 ? "0" : "") + n
        return h > 0 ? h + ":" + two(m) + ":" + two(s) : m + ":" + two(s)
    }

    spacing: 6

    Timer {
        interval: 1000
        repeat: true
        running: screen.startedAt > 0
        onTriggered: screen.now = Date.now()
    }

    RowLayout {
        spacing: 8
        Layout.alignment: Qt.AlignHCenter
        Symbol {
            name: screen.asking ? "person.crop.circle.badge.questionmark" : "dot.radiowaves.left.and.right"
            size: Theme.symbolSize(24)
            color: screen.asking ? Theme.orange : Theme.red
            Layout.alignment: Qt.AlignVCenter
        }
        Text {
            objectName: "connectedTitle"
            text: screen.asking ? qsTr("Sitzung fortsetzen?") : qsTr("Supporter verbunden")
            font.pixelSize: Theme.title3Size
            font.bold: true
            color: Theme.primary
            Layout.alignment: Qt.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Text {
        objectName: "connectedMessage"
        text: screen.asking
              ? qsTr("Soll der Supporter weiter auf deinen Bildschirm zugreifen? Ohne Antwort wird die Sitzung in einer Minute beendet.")
              : screen.session.screenLocked
                ? qsTr("Bildschirm gesperrt — Freigabe pausiert. Der Supporter kann erst wieder steuern, wenn du den Bildschirm entsperrst.")
              : screen.watchOnly
                ? qsTr("Dein Bildschirm wird gerade übertragen. Der Supporter kann nur zusehen, nicht steuern.")
                : qsTr("Dein Bildschirm wird gerade übertragen und kann ferngesteuert werden.")
        font.pixelSize: Theme.calloutSize
        color: Theme.secondary
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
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
        maximumLineCount: 2
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
    }

    Text {
        objectName: "sessionDuration"
        visible: screen.startedAt > 0
        text: qsTr("Sitzungsdauer: %1").arg(screen.duration(screen.now - screen.startedAt))
        font.pixelSize: Theme.captionSize
        color: Theme.secondary
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    ColumnLayout {
        objectName: "allowanceSwitches"
        spacing: 0
        Layout.fillWidth: true
        AllowanceSwitch {
            objectName: "allowControlSwitch"
            text: qsTr("Steuerung erlauben")
            checked: screen.session.allowances.control
            onToggled: screen.session.allowances.control = checked
        }
        AllowanceSwitch {
            objectName: "allowClipboardSwitch"
            text: qsTr("Zwischenablage teilen")
            checked: screen.session.allowances.clipboard
            onToggled: screen.session.allowances.clipboard = checked
        }
        AllowanceSwitch {
            objectName: "allowFilesSwitch"
            text: qsTr("Dateien erlauben")
            checked: screen.session.allowances.files
            onToggled: screen.session.allowances.files = checked
        }
    }

    IncomingFilePanel {
        file: screen.session.incomingFile
        Layout.fillWidth: true
    }

    OutgoingFilesPanel {
        files: screen.session.outgoingFiles
        allowed: screen.session.allowances.files
        Layout.fillWidth: true
    }

    ActivityList {
        activity: screen.session.activity
        shown: 2
        Layout.fillWidth: true
    }

    ChatArea {
        chat: screen.session.chat
        supporter: screen.session.supporter
        Layout.fillWidth: true
        Layout.fillHeight: true
    }

    ProminentButton {
        objectName: "hangupButton"
        visible: !screen.asking
        text: qsTr("Verbindung beenden")
        symbol: "xmark.circle.fill"
        tint: Theme.red
        onClicked: screen.session.hangup()
        Layout.fillWidth: true
    }

    RowLayout {
        visible: screen.asking
        spacing: 12
        Layout.fillWidth: true

        ActionButton {
            objectName: "endSessionButton"
            text: qsTr("Beenden")
            onClicked: screen.session.hangup()
            Layout.fillWidth: true
            Layout.preferredWidth: 1
        }
        ProminentButton {
            objectName: "continueSessionButton"
            text: qsTr("Fortsetzen")
            onClicked: screen.session.continueSession()
            Layout.fillWidth: true
            Layout.preferredWidth: 1
        }
    }
}
