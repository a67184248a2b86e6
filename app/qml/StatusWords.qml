pragma Singleton
import QtQuick

// The person's words for the session's status line: `code` is SupportSession's `status`, `detail` its
// `statusDetail` (the server's host, or the server's reason, shown as it is).
QtObject {
    function text(code, detail) {
        switch (code) {
        case "connecting": return qsTr("Verbinde mit %1…").arg(detail)
        case "invalidHost": return qsTr("Ungültige Serveradresse: %1").arg(detail)
        case "registering": return qsTr("Registriere Gerät…")
        case "serverLost": return qsTr("Keine Verbindung zum Server — versuche erneut…")
        case "ready": return qsTr("Bereit für Verbindung")
        case "permissionsMissing": return qsTr("Berechtigungen fehlen")
        case "establishing": return qsTr("Verbindung wird aufgebaut…")
        case "incomingRequest": return qsTr("Verbindungsanfrage")
        case "requestEnded": return qsTr("Anfrage beendet")
        case "requestEndedByServer": return detail
        case "supporterConnected": return qsTr("Supporter verbunden — dein Bildschirm wird übertragen")
        case "hungUp": return qsTr("Verbindung beendet")
        case "peerLost": return qsTr("Verbindung verloren")
        case "noAnswer": return qsTr("Verbindung beendet — keine Antwort")
        case "ended": return qsTr("Sitzung beendet (%1)").arg(detail)
        case "sharingCancelled": return qsTr("Bildschirmfreigabe abgebrochen")
        case "sharingRefused": return qsTr("Bildschirmfreigabe abgelehnt")
        case "sharingEnded": return qsTr("Bildschirmfreigabe beendet")
        case "sharingUnavailable": return qsTr("Bildschirmfreigabe nicht möglich")
        case "unsupportedVideo": return qsTr("Verbindung nicht möglich: Der Supporter bietet kein unterstütztes Videoformat an.")
        case "unsupportedOffer": return qsTr("Verbindung nicht möglich: Das Verbindungsangebot des Supporters wird nicht unterstützt.")
        }
        return ""
    }
}
