#pragma once
// Serves the window's symbols as tinted images: "image://symbol/<name>/<rrggbb or aarrggbb>".
// A symbol is an SVG in the resources (:/korventa/symbols/<name>.svg) drawn in black ink; white parts are
// cut out of the ink. The provider renders it at the requested size and paints the ink in the given colour,
// so one file serves every tint.

#include <QQuickImageProvider>

namespace korventa {

class SymbolImageProvider : public QQuickImageProvider {
 public:
  SymbolImageProvider();

  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

  // The image for one symbol; a null image when the name is unknown or the colour does not parse.
  static QImage render(const QString& name, const QColor& color, QSize size);
};

}  // namespace korventa
