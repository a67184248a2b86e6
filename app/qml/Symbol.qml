import QtQuick

// One of the window's symbols (an SVG of the resources), tinted with one colour.
Image {
    id: symbol
    property string name
    property color color: Theme.primary
    property real size: Theme.symbolSize(Theme.bodySize)

    width: size
    height: size
    sourceSize: Qt.size(Math.ceil(size), Math.ceil(size))
    fillMode: Image.PreserveAspectFit
    source: name.length > 0 ? "image://symbol/" + name + "/" + String(color).slice(1) : ""
    Accessible.ignored: true
}
