#pragma once
// The video as the browser decodes it: its size and the colour at one point of the picture, asked of the
// browser peer with its "pixel" command.

#include "tests/screen/BrowserPeer.h"
#include "tests/support/EventLoop.h"

#include <QJsonArray>
#include <QString>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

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

// A colour expected at (x, y), fractions of the picture's width and height.
struct ExpectedColour {
  double x;
  double y;
  int r, g, b;
};

// Polls the decoded picture until it is `w`x`h` with every expected colour; "" or what was seen last.
inline std::string waitForDecodedPicture(BrowserPeer& browser, int w, int h, const std::vector<ExpectedColour>& points,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::string seen;
  const bool shown = waitUntil([&] {
    seen.clear();
    bool all = true;
    for (const ExpectedColour& e : points) {
      const DecodedPicture p = decodedPictureAt(browser, e.x, e.y);
      all = all && p.is(w, h, e.r, e.g, e.b);
      seen += describe(p) + " ";
    }
    if (!all) pumpFor(std::chrono::milliseconds(200));
    return all;
  }, timeout);
  return shown ? std::string() : seen;
}

}  // namespace korventa::test
