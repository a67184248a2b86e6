// The window's symbols: every symbol the QML names exists and renders in exactly the tint it is given,
// with the cut-outs (check marks, crosses) transparent.
#include "app/SymbolImageProvider.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

namespace korventa::test {
namespace {

// Every symbol name written in the window's QML (`name: "…"`, `symbol: "…"`).
QSet<QString> symbolNamesInQml() {
  QSet<QString> names;
  // The option lets ^ and $ match at every line of the file. Only lines that begin with the
  // property count, so `objectName:` is not picked up.
  const QRegularExpression line(QStringLiteral("^\\s*(?:name|symbol):(.*)$"),
                                QRegularExpression::MultilineOption);
  // Applied to everything after the colon, so both branches of a conditional are found: `name: ok
  // ? "circle" : "xmark.circle.fill"` gives two names.
  const QRegularExpression literal(QStringLiteral("\"([a-z0-9.]+)\""));
  // Lists the files directly in this resource directory; without the Subdirectories flag it does
  // not descend.
  QDirIterator it(QStringLiteral(":/korventa"), {QStringLiteral("*.qml")});
  while (it.hasNext()) {
    QFile file(it.next());
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(file.readAll());
    for (auto m = line.globalMatch(text); m.hasNext();) {
      const QString rhs = m.next().captured(1);
      for (auto l = literal.globalMatch(rhs); l.hasNext();) names.insert(l.next().captured(1));
    }
  }
  return names;
}

TEST(SymbolImageProvider, EverySymbolOfTheWindowRendersInItsTintOnly) {
  const QSet<QString> names = symbolNamesInQml();
  // An exact comparison: a symbol added to or dropped from the QML fails until this list follows.
  // It also keeps the loop below from passing on an empty set.
  EXPECT_EQ(names, (QSet<QString>{"display.and.arrow.down", "checkmark.circle.fill", "circle",
                                  "checkmark.shield.fill", "person.crop.circle.badge.questionmark",
                                  "dot.radiowaves.left.and.right", "xmark.circle.fill"}));
  const QColor tint(0x32, 0xad, 0xe6);
  for (const QString& name : names) {
    SCOPED_TRACE(name.toStdString());
    const QImage image = SymbolImageProvider::render(name, tint, QSize(48, 48));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(48, 48));
    int ink = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QRgb p = image.pixel(x, y);
        // A fully transparent pixel has no visible colour to compare. Partly transparent edge
        // pixels are compared, with only their alpha left out.
        if (qAlpha(p) == 0) continue;
        ++ink;
        ASSERT_EQ(qRgb(qRed(p), qGreen(p), qBlue(p)), tint.rgb()) << "at " << x << "," << y;
      }
    }
    // 48 * 48 / 20 is 115 in whole numbers, so more than about 5 % of the pixels must be drawn.
    // Without this an empty image would pass the colour check.
    EXPECT_GT(ink, 48 * 48 / 20) << "the symbol is drawn";
  }
}

TEST(SymbolImageProvider, CutOutsAreTransparentAndFillsOpaque) {
  struct Probe {
    const char* name;
    QPointF point;  // relative position in the image
    bool opaque;
  };
  // Each symbol has one point in a gap and one in its ink, so neither an empty image nor a filled
  // square can pass.
  const Probe probes[] = {
      {"xmark.circle.fill", {0.5, 0.5}, false},       // the cross is cut out of the disc
      {"xmark.circle.fill", {0.5, 0.2}, true},
      {"checkmark.circle.fill", {0.43, 0.64}, false},  // on the check mark
      {"checkmark.circle.fill", {0.5, 0.2}, true},
      {"circle", {0.5, 0.5}, false},                   // outline only
      {"circle", {0.5, 0.09}, true},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(std::string(probe.name) + (probe.opaque ? " opaque" : " transparent"));
    const QImage image = SymbolImageProvider::render(QString::fromLatin1(probe.name), Qt::red, QSize(96, 96));
    // Scales to 96 pixels and cuts off the fraction: {0.43, 0.64} reads pixel (41, 61).
    const QRgb p = image.pixel(int(probe.point.x() * 96), int(probe.point.y() * 96));
    // The limits leave room for smoothed edges instead of asking for exactly 255 or 0.
    if (probe.opaque)
      EXPECT_GT(qAlpha(p), 200);
    else
      EXPECT_LT(qAlpha(p), 30);
  }
}

TEST(SymbolImageProvider, RequestsNameSymbolAndColourInTheId) {
  SymbolImageProvider provider;
  QSize size;
  // The id is the symbol name, a slash and six hex digits without "#"; the size drawn comes back
  // through the pointer.
  const QImage image = provider.requestImage(QStringLiteral("circle/ff9500"), &size, QSize(20, 20));
  EXPECT_EQ(size, QSize(20, 20));
  bool sawOrange = false;
  // One pixel in the colour is enough here. QColor drops the alpha of the pixel, so an edge pixel
  // can match too.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x)
      if (qAlpha(image.pixel(x, y)) > 0) sawOrange |= QColor(image.pixel(x, y)).name() == "#ff9500";
  EXPECT_TRUE(sawOrange);
  // Unknown names, paths and bad colours give no image.
  for (const char* id : {"nosuch.symbol/ff0000", "../icons/korventa-support/ff0000", "circle/zzzzzz", "circle"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(provider.requestImage(QString::fromLatin1(id), &size, QSize(20, 20)).isNull());
  }
}

}  // namespace
}  // namespace korventa::test
