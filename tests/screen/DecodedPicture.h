#pragma once
// The video as the browser decodes it: its size and the colour at one point of the picture, asked of the
// browser peer with its "pixel" command.

#include "tests/screen/BrowserPeer.h"

#include <QJsonArray>
#include <QString>

#include <cstdlib>
#include <string>

namespace korventa::test {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  int r = -1, g = -1, b = -1;
  bool is(int w, int h, int red, int green, int blue) const {
    const auto near = [](int a, int e) { return std::abs(a - e) <= 40; };  // encoder and colour conversion
    return width == w && height == h && near(r, red) && near(g, green) && near(b, blue);
  }
};

inline std::string describe(const DecodedPicture& p) {
  return QStringLiteral("%1x%2 rgb(%3,%4,%5)").arg(p.width).arg(p.height).arg(p.r).arg(p.g).arg(p.b).toStdString();
}

// The decoded picture's size and its colour at (x, y), as fractions of its width and height; sizes 0 and
// colour -1 while the browser has no picture.
inline DecodedPicture decodedPictureAt(BrowserPeer& browser, double x, double y) {
  const auto reply = browser.request(QJsonObject{{"type", "pixel"}, {"x", x}, {"y", y}}, "pixel");
  if (!reply || !reply->value("rgb").isArray()) return {};
  const QJsonArray rgb = reply->value("rgb").toArray();
  return DecodedPicture{reply->value("width").toInt(), reply->value("height").toInt(), rgb[0].toInt(), rgb[1].toInt(),
                        rgb[2].toInt()};
}

}  // namespace korventa::test
