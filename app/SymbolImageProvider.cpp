/*
 * Turns an image id into a tinted picture in two steps. requestImage() splits the id into name and
 * colour and completes the size; render() checks all three, draws the SVG and recolours it pixel
 * by pixel. Bad input at either step ends in a null image, not an error.
 */
#include "app/SymbolImageProvider.h"

#include <QColor>
#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>

namespace korventa {
namespace {

constexpr int kDefaultSide = 64;

// Accepts dot-separated runs of lower-case letters and digits, such as "arrow.up.2". A slash or an
// empty part fails, so a name cannot point into another resource folder.
bool isSymbolName(const QString& name) {
  static const QRegularExpression pattern(QStringLiteral("^[a-z0-9]+(\\.[a-z0-9]+)*$"));
  return pattern.match(name).hasMatch();
}

}  // namespace

SymbolImageProvider::SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
  QImage image;
  // Above 0, not -1: this turns away an id with an empty name as well as one without a slash.
  if (slash > 0) {
    const QColor color(QLatin1Char('#') + id.mid(slash + 1));
    QSize wanted = requestedSize;
    // A missing side is copied from the other: 0 x 32 becomes 32 x 32, and with neither given the
    // image is 64 x 64.
    if (wanted.width() <= 0 && wanted.height() <= 0) wanted = QSize(kDefaultSide, kDefaultSide);
    if (wanted.width() <= 0) wanted.setWidth(wanted.height());
    if (wanted.height() <= 0) wanted.setHeight(wanted.width());
    image = render(id.left(slash), color, wanted);
  }
  if (size) *size = image.size();
  return image;
}

QImage SymbolImageProvider::render(const QString& name, const QColor& color, QSize size) {
  if (!isSymbolName(name) || !color.isValid() || size.isEmpty()) return {};
  const QString file = QStringLiteral(":/korventa/symbols/%1.svg").arg(name);
  if (!QFile::exists(file)) return {};
  QSvgRenderer svg(file);
  if (!svg.isValid()) return {};

  // Fit the drawing into the requested box, keeping its proportions, centred.
  QSizeF drawn = svg.viewBoxF().size();
  // A 24 x 12 drawing in a 64 x 64 box becomes 64 x 32 and starts at y = 16.
  drawn.scale(size, Qt::KeepAspectRatio);
  const QRectF target((size.width() - drawn.width()) / 2.0, (size.height() - drawn.height()) / 2.0,
                      drawn.width(), drawn.height());

  QImage ink(size, QImage::Format_ARGB32);
  ink.fill(Qt::transparent);
  {
    QPainter painter(&ink);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter, target);
  }

  // Ink coverage = alpha scaled by darkness: black keeps its coverage, white becomes a hole.
  QImage out(size, QImage::Format_ARGB32);
  const QRgb tint = color.rgb();
  const int tintAlpha = color.alpha();
  for (int y = 0; y < size.height(); ++y) {
    const auto* src = reinterpret_cast<const QRgb*>(ink.constScanLine(y));
    auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < size.width(); ++x) {
      // The format is not premultiplied, so this reads the ink's own shade however transparent the
      // pixel is. Opaque mid-grey 128 gives darkness 127 and so, with an opaque tint, alpha 127.
      const int darkness = 255 - qGray(src[x]);
      const int alpha = qAlpha(src[x]) * darkness / 255 * tintAlpha / 255;
      dst[x] = qRgba(qRed(tint), qGreen(tint), qBlue(tint), alpha);
    }
  }
  return out;
}

}  // namespace korventa
