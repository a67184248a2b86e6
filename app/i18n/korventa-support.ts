<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" sourcelanguage="de">
<context>
    <name>ActivityList</name>
    <message>
        <source>Datei empfangen: %1, %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Datei gesendet: %1, %2</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ChatArea</name>
    <message>
        <source>Die Nachricht ist zu lang.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Der Supporter ist noch nicht erreichbar.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Chat</source>
        <translation type="unfinished"></translation>
    </message>
    <message numerus="yes">
        <source>%n ungelesene Nachricht(en)</source>
        <translation type="unfinished">
            <numerusform></numerusform>
        </translation>
    </message>
    <message>
        <source>neu</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Chatverlauf</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Supporter</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Du</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Nachricht an den Supporter</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Senden</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ConnectedScreen</name>
    <message>
        <source>Supporter verbunden</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Dein Bildschirm wird gerade übertragen und kann ferngesteuert werden.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Dein Bildschirm wird gerade übertragen. Der Supporter kann nur zusehen, nicht steuern.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Bildschirm gesperrt — Freigabe pausiert. Der Supporter kann erst wieder steuern, wenn du den Bildschirm entsperrst.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Verbindung beenden</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sitzung fortsetzen?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Soll der Supporter weiter auf deinen Bildschirm zugreifen? Ohne Antwort wird die Sitzung in einer Minute beendet.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sitzungsdauer: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Beenden</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Fortsetzen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Steuerung erlauben</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Zwischenablage teilen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Dateien erlauben</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>Header</name>
    <message>
        <source>Korventa Support</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>HistoryScreen</name>
    <message>
        <source>unter 1 Min.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 Min.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 Std. %2 Min.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unbekannt</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 (nicht geprüft)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Geprüft: %1 · %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Geprüft: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>1 Datei empfangen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 Dateien empfangen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>1 Datei gesendet</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 Dateien gesendet</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 weitere Dateien</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>1 Text über die Zwischenablage</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 Texte über die Zwischenablage</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>1 Chat-Nachricht</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 Chat-Nachrichten</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Nichts übertragen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Verlauf</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Noch keine Sitzungen auf diesem Computer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Datei empfangen: %1, %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Datei gesendet: %1, %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Zurück</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>IncomingFilePanel</name>
    <message>
        <source>Du hast die Datei abgelehnt.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Keine Antwort — die Datei wurde abgelehnt.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Du hast die Übertragung abgebrochen.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Der Supporter hat die Übertragung abgebrochen.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Die Datei kam beschädigt an und wurde gelöscht.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Der Speicherplatz reicht nicht — die Datei wurde gelöscht.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Die Datei konnte nicht gespeichert werden.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Die Übertragung war fehlerhaft und wurde abgebrochen.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Dateien sind nicht erlaubt — die Übertragung wurde abgebrochen.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Datei empfangen?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Datei wird empfangen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Datei gespeichert</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Datei nicht empfangen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 (%2) von %3</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>deinem Supporter</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 (%2)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Empfangen: %1 von %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ablehnen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Annehmen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Abbrechen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ordner öffnen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OK</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>IncomingScreen</name>
    <message>
        <source>Verbindung zulassen?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 möchte deinen Mac fernsteuern.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ein Supporter möchte sich verbinden.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ablehnen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Zulassen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Geprüft: %1 · %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Geprüft: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Name nicht geprüft. Lass niemanden zu, den du nicht kennst.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>OutgoingFilesPanel</name>
    <message>
        <source>Warte auf den Supporter: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sende %1 (%2 von %3)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Gesendet: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Der Supporter hat die Datei nicht angenommen.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Du hast das Senden abgebrochen.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Der Supporter hat das Senden abgebrochen.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Die Datei konnte nicht gelesen werden.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Die Datei kam beim Supporter nicht an.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Dateien sind nicht erlaubt.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Datei an den Supporter senden</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Der Supporter bittet um eine Datei</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Nein</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Datei auswählen…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Senden abbrechen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OK</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Datei senden…</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PermissionRow</name>
    <message>
        <source>Öffnen</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PermissionsScreen</name>
    <message>
        <source>Berechtigungen erteilen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Damit ein Supporter helfen kann, braucht Korventa Support einmalig diese Freigaben:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Erneut prüfen</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ReadyScreen</name>
    <message>
        <source>Bereit für Verbindung</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Geräte-ID</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sicherheitscode</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>wird regelmäßig erneuert</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Nenne deinem Supporter diese ID und den Code. Du musst die Verbindung anschließend bestätigen.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Neuer Code: Jemand hat falsche Codes versucht.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Verlauf</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>StatusWords</name>
    <message>
        <source>Verbinde mit %1…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ungültige Serveradresse: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Registriere Gerät…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Keine Verbindung zum Server — versuche erneut…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Bereit für Verbindung</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Berechtigungen fehlen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Verbindung wird aufgebaut…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Verbindungsanfrage</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Anfrage beendet</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Supporter verbunden — dein Bildschirm wird übertragen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Verbindung beendet</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Verbindung verloren</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Verbindung beendet — keine Antwort</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sitzung beendet (%1)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Bildschirmfreigabe abgebrochen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Bildschirmfreigabe abgelehnt</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Bildschirmfreigabe beendet</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Bildschirmfreigabe nicht möglich</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Verbindung nicht möglich: Der Supporter bietet kein unterstütztes Videoformat an.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Verbindung nicht möglich: Das Verbindungsangebot des Supporters wird nicht unterstützt.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SupportWindow</name>
    <message>
        <source>Korventa Support</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Korventa Support — Bildschirm wird geteilt</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>Theme</name>
    <message>
        <source>%1 Byte</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 KB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 MB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 GB</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
