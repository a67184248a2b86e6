/*
 * Encodes text with libqrencode and walks the grid of modules two rows at a time, turning each
 * upper and lower pair into one block character.
 */
#include "server/accounts/TerminalQrCode.h"

#include <qrencode.h>

#include <memory>

namespace korventa::server {
namespace {
constexpr int kQuietZone = 2;
}

QString terminalQrCode(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  // Version 0 lets the library pick the smallest size that fits. The result must be released with
  // QRcode_free.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return {};
  const int width = code->width;
  // Light (drawn) outside the code and for light modules.
  auto light = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= width) return true;
    // The lowest bit of a module's byte is set when it is dark; the other bits describe its role.
    return (code->data[y * width + x] & 1) == 0;
  };
  QString out;
  // Widths are odd, so the last line looks one row past the quiet zone, which light() reports as
  // light. Width 21 gives y from -2 to 22, 13 lines.
  for (int y = -kQuietZone; y < width + kQuietZone; y += 2) {
    for (int x = -kQuietZone; x < width + kQuietZone; ++x) {
      const bool top = light(x, y);
      const bool bottom = light(x, y + 1);
      out += top && bottom ? QStringLiteral("█") : top ? QStringLiteral("▀") : bottom ? QStringLiteral("▄") : QStringLiteral(" ");
    }
    out += QLatin1Char('\n');
  }
  return out;
}

}  // namespace korventa::server
