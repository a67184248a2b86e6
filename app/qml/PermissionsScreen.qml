import QtQuick
import QtQuick.Layouts

// Shown while screen recording or accessibility is missing: one row per permission, each missing one
// with a button that asks for it, and a button that checks them again.
ColumnLayout {
    id: screen
    objectName: "permissionsScreen"
    required property QtObject session

    spacing: 16

    Text {
        text: qsTr("Berechtigungen erteilen")
        font.pixelSize: Theme.title3Size
        font.bold: true
        color: Theme.primary
        Layout.fillWidth: true
    }

    Text {
        text: qsTr("Damit ein Supporter helfen kann, braucht Korventa Support einmalig diese Freigaben:")
        font.pixelSize: Theme.calloutSize
        color: Theme.secondary
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }

    PermissionRow {
        objectName: "screenCaptureRow"
        title: "Bildschirmaufnahme"
        granted: screen.session.screenGranted
        onRequested: screen.session.requestScreenCapture()
        Layout.fillWidth: true
    }

    PermissionRow {
        objectName: "accessibilityRow"
        title: "Bedienungshilfen"
        granted: screen.session.accessibilityGranted
        onRequested: screen.session.requestAccessibility()
        Layout.fillWidth: true
    }

    PermissionRow {
        objectName: "inputMonitoringRow"
        title: "Eingabeüberwachung"
        // Input monitoring has no flag of its own: the row shows the accessibility permission.
        granted: screen.session.accessibilityGranted
        onRequested: screen.session.requestInputMonitoring()
        Layout.fillWidth: true
    }

    Item { Layout.fillHeight: true }

    ActionButton {
        objectName: "refreshButton"
        text: qsTr("Erneut prüfen")
        onClicked: screen.session.refreshPermissions()
        Layout.fillWidth: true
    }
}
