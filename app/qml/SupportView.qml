import QtQuick
import QtQuick.Layouts

// The window's root view: header, divider and the content area with the one screen that the session's
// state selects. Everything shown is read from the session; the bindings below are the observation
// contract: a screen is computed again only when a session property that it read changes.
Rectangle {
    id: view
    required property QtObject session

    color: Theme.windowBackground

    // The person opened "Verlauf" on the ready screen; any change of phase closes it again.
    property bool historyShown: false
    Connections {
        target: view.session
        function onPhaseChanged() { view.historyShown = false }
    }

    // The screen for the session's state. The reads short-circuit on purpose: accessibilityGranted is
    // read only while screenGranted is true, and phase only while both are.
    // A running remote session always keeps its screen with the hang-up button (even when the server
    // connection dropped and phase went back to connecting or ready); only a new request in the middle
    // of it takes the content area until the person has decided.
    function chooseScreen() {
        if (session.sessionRunning)
            return session.phase === Theme.phaseIncoming ? incomingScreen : connectedScreen
        if (!(session.screenGranted && session.accessibilityGranted))
            return permissionsScreen
        switch (session.phase) {
        case Theme.phaseReady: return view.historyShown ? historyScreen : readyScreen
        case Theme.phaseIncoming: return incomingScreen
        case Theme.phaseConnected: return connectedScreen
        default: return connectingScreen
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Header {
            Layout.fillWidth: true
            session: view.session
        }

        Rectangle {
            objectName: "divider"
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.separator
        }

        Loader {
            id: content
            objectName: "content"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 20
            sourceComponent: view.chooseScreen()
        }
    }

    Component { id: permissionsScreen; PermissionsScreen { session: view.session } }
    Component { id: connectingScreen; ConnectingScreen { session: view.session } }
    Component { id: readyScreen; ReadyScreen { session: view.session; onHistoryRequested: view.historyShown = true } }
    Component { id: historyScreen; HistoryScreen { session: view.session; onClosed: view.historyShown = false } }
    Component { id: incomingScreen; IncomingScreen { session: view.session } }
    Component { id: connectedScreen; ConnectedScreen { session: view.session } }
}
