pragma Singleton
import QtQuick

// Text styles, colours and the phase numbers shared by the window's views.
QtObject {
    id: theme

    // Phase of the session, in the order of SupportSession::Phase.
    readonly property int phaseConnecting: 0
    readonly property int phaseReady: 1
    readonly property int phaseIncoming: 2
    readonly property int phaseConnected: 3

    // Text styles (pixel sizes of the desktop's text style scale).
    readonly property int title3Size: 15
    readonly property int headlineSize: 13
    readonly property int bodySize: 13
    readonly property int calloutSize: 12
    readonly property int captionSize: 10
    readonly property int caption2Size: 10
    readonly property string monospaceFamily: "monospace"

    // Named colours.
    readonly property color green: "#28a745"
    readonly property color orange: "#ff9500"
    readonly property color red: "#ff3b30"
    readonly property color cyan: "#32ade6"
    readonly property color accent: "#0a7cff"

    // The platform's window colours and the hierarchical levels of its text colour.
    readonly property SystemPalette palette: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property color windowBackground: palette.window
    readonly property color primary: palette.windowText
    readonly property color secondary: Qt.rgba(primary.r, primary.g, primary.b, 0.55)
    readonly property color tertiary: Qt.rgba(primary.r, primary.g, primary.b, 0.3)
    readonly property color separator: Qt.rgba(primary.r, primary.g, primary.b, 0.15)

    // A file's size as the person reads it ("3,0 MB").
    function sizeText(bytes) {
        const comma = n => n.toFixed(1).replace(".", ",")
        if (bytes < 1024) return qsTr("%1 Byte").arg(bytes)
        if (bytes < 1024 * 1024) return qsTr("%1 KB").arg(comma(bytes / 1024))
        if (bytes < 1024 * 1024 * 1024) return qsTr("%1 MB").arg(comma(bytes / (1024 * 1024)))
        return qsTr("%1 GB").arg(comma(bytes / (1024 * 1024 * 1024)))
    }

    // A symbol drawn at the size that matches text of the given pixel size.
    function symbolSize(textSize) { return Math.round(textSize * 1.2) }
}
