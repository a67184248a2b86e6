#pragma once
// The size at which a display is sent: never wider than 1920 pixels (3840 when the supporter asked for
// the full resolution), aspect ratio kept up to rounding, both sides even (encoders want whole 2x2
// chroma blocks).

#include <QSize>

#include <algorithm>
#include <cstdint>

namespace korventa {

inline constexpr int kMaxSentWidth = 1920;
inline constexpr int kMaxFullResolutionWidth = 3840;

// Shrink factor for a display `width` pixels wide: 1920 / width, but never above 1.
inline double captureScale(int width) {
  if (width <= 0) return 1.0;
  return std::min(static_cast<double>(kMaxSentWidth) / width, 1.0);
}

// `display` scaled by captureScale(display.width()) (by maxWidth / width for another `maxWidth`), each
// side cut toward zero, then made even by clearing its lowest bit.
//
// The product is formed exactly (side * 1920 / width in integers) rather than as side * scale in
// floating point: for about one width in ten above 1920 (2148, 2162, ...) the rounded scale times the
// width comes out just below 1920 and would be cut to 1918.
inline QSize captureSize(QSize display, int maxWidth = kMaxSentWidth) {
  const std::int64_t width = display.width();
  const auto side = [width, maxWidth](int pixels) -> int {
    if (pixels <= 0 || width <= 0) return 0;
    std::int64_t scaled = pixels;
    if (width > maxWidth) scaled = scaled * maxWidth / width;
    return static_cast<int>(scaled) & ~1;
  };
  return QSize(side(display.width()), side(display.height()));
}

// Rows that the bands of an image of `display` share with each neighbour (a capture in bands), so that
// each two rows of a picture sent at `smallestPercent` of captureSize() (the chroma grid) can be scaled
// from one band: a scaler reads the display rows behind them and two more on each side, and the last row
// of a band is read only up to its end by the next band's turn.
inline int captureBandOverlap(QSize display, int smallestPercent) {
  const int sentHeight = std::max(1, captureSize(display).height() * smallestPercent / 100);
  const int rowsPerSentRow = (std::max(1, display.height()) + sentHeight - 1) / sentHeight;
  return rowsPerSentRow + 3;
}

}  // namespace korventa
