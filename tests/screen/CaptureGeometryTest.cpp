// The size a display is sent at, and how the pointer's image is blended into a captured image.
#include "platform/x11/X11ScreenCapture.h"
#include "screen/CaptureGeometry.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace korventa {
namespace {

struct SizeRow {
  QSize display;
  QSize sent;
};

TEST(CaptureGeometry, SentSizeIsAtMost1920WideAndEven) {
  const SizeRow rows[] = {
      {{2560, 1440}, {1920, 1080}},
      {{1728, 1117}, {1728, 1116}},
      {{3440, 1440}, {1920, 802}},
      {{1281, 801}, {1280, 800}},
      {{1920, 1080}, {1920, 1080}},
      {{1921, 1081}, {1920, 1080}},  // 1081 * 1920 / 1921 = 1080.4
      {{1922, 1082}, {1920, 1080}},
      {{800, 600}, {800, 600}},
      {{3840, 2160}, {1920, 1080}},
      {{5120, 2880}, {1920, 1080}},
      // Widths where the scale in floating point times the width lands just below 1920.
      {{2148, 1200}, {1920, 1072}},
      {{2162, 1216}, {1920, 1078}},
      {{1, 1}, {0, 0}},
      {{0, 0}, {0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.display.width() << "x" << row.display.height());
    const QSize sent = captureSize(row.display);
    EXPECT_EQ(sent, row.sent);
    EXPECT_EQ(sent.width() % 2, 0);
    EXPECT_EQ(sent.height() % 2, 0);
    EXPECT_LE(sent.width(), 1920);
  }
}

TEST(CaptureGeometry, ScaleShrinksOnlyWideDisplays) {
  EXPECT_DOUBLE_EQ(captureScale(2560), 0.75);
  EXPECT_DOUBLE_EQ(captureScale(1920), 1.0);
  EXPECT_DOUBLE_EQ(captureScale(1280), 1.0);
}

// A 4x3 BGRx image with a recognisable fourth byte in every pixel.
struct SmallImage {
  static constexpr int width = 4;
  static constexpr int height = 3;
  static constexpr int stride = 20;  // wider than 4 * width: rows are padded
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(stride * height + 8, 0xEE);

  SmallImage(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint8_t* p = at(x, y);
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 0x5A;
      }
    }
  }
  std::uint8_t* at(int x, int y) { return bytes.data() + y * stride + x * 4; }
  std::array<int, 4> pixel(int x, int y) {
    const std::uint8_t* p = at(x, y);
    return {p[0], p[1], p[2], p[3]};
  }
};

TEST(DrawPointer, BlendsPremultipliedArgbAndKeepsTheFourthByte) {
  struct Row {
    const char* name;
    std::uint32_t argb;
    std::array<int, 4> expected;  // B, G, R, X over a background of B=200 G=100 R=0
  };
  const Row rows[] = {
      {"opaque red", 0xFFFF0000, {0, 0, 255, 0x5A}},
      {"transparent", 0x00000000, {200, 100, 0, 0x5A}},
      // Half-transparent white, premultiplied: 0x80 in every colour channel.
      {"half white", 0x80808080, {128 + 100, 128 + 50, 128, 0x5A}},
      // Half-transparent black: colour 0, the background keeps 127/255 of itself.
      {"half black", 0x80000000, {100, 50, 0, 0x5A}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SmallImage image(200, 100, 0);
    PointerImage pointer{1, 1, 0, 0, {row.argb}};
    drawPointer(image.bytes.data(), SmallImage::width, SmallImage::height, SmallImage::stride, pointer, 1, 1);
    EXPECT_EQ(image.pixel(1, 1), row.expected);
    EXPECT_EQ(image.pixel(0, 0), (std::array<int, 4>{200, 100, 0, 0x5A}));
  }
}

TEST(DrawPointer, PlacesTheHotSpotAndClipsAtEveryEdge) {
  // A 3x3 opaque white pointer with its hot spot in the middle.
  const PointerImage pointer{3, 3, 1, 1, std::vector<std::uint32_t>(9, 0xFFFFFFFF)};
  struct Row {
    int x;
    int y;
    int expectedWhite;
  };
  const Row rows[] = {
      {1, 1, 9},    // fully inside
      {0, 0, 4},    // top left corner cut
      {3, 2, 4},    // bottom right corner cut
      {-1, 1, 3},   // only the right column inside
      {-2, 1, 0},   // entirely left of the image
      {5, 1, 0},    // entirely right of it
      {1, -2, 0},   // above
      {2, 4, 0},    // below
      {-100, -100, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "at " << row.x << "," << row.y);
    SmallImage image(0, 0, 0);
    drawPointer(image.bytes.data(), SmallImage::width, SmallImage::height, SmallImage::stride, pointer, row.x,
                row.y);
    int white = 0;
    for (int y = 0; y < SmallImage::height; ++y) {
      for (int x = 0; x < SmallImage::width; ++x) {
        if (image.pixel(x, y) == std::array<int, 4>{255, 255, 255, 0x5A}) ++white;
      }
    }
    EXPECT_EQ(white, row.expectedWhite);
    // Row padding and the bytes after the image stay untouched.
    for (int y = 0; y < SmallImage::height; ++y) {
      for (int i = SmallImage::width * 4; i < SmallImage::stride; ++i) {
        EXPECT_EQ(image.bytes[y * SmallImage::stride + i], 0xEE);
      }
    }
    EXPECT_EQ(image.bytes.back(), 0xEE);
  }
}

TEST(DrawPointer, IgnoresAnImageShorterThanItsSize) {
  SmallImage image(1, 2, 3);
  const std::vector<std::uint8_t> before = image.bytes;
  drawPointer(image.bytes.data(), SmallImage::width, SmallImage::height, SmallImage::stride,
              PointerImage{2, 2, 0, 0, {0xFFFFFFFF}}, 0, 0);
  EXPECT_EQ(image.bytes, before);
}

}  // namespace
}  // namespace korventa
