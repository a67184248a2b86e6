// The converter against a whole conversion of the same image: after a change, converting only the
// changed rectangles must give exactly the picture a fresh whole conversion of the new image gives.

#include "platform/gstreamer/YuvImageConverter.h"
#include "screen/CaptureGeometry.h"

#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace korventa {
namespace {

// A BGRx image in a buffer of exactly stride * height bytes (so a read past its end is a fault that
// valgrind sees).
struct TestImage {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> bytes;

  TestImage(int w, int h, unsigned seed) : width(w), height(h), stride(w * 4 + 8) {
    bytes.resize(std::size_t(stride) * height);
    std::mt19937 random(seed);
    for (auto& byte : bytes) byte = std::uint8_t(random());
  }
  BgrxView view() const { return {bytes.data(), width, height, stride}; }
  void scribble(const QRect& rect, unsigned seed) {
    std::mt19937 random(seed);
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
      for (int x = rect.left(); x <= rect.right(); ++x) {
        for (int c = 0; c < 4; ++c) bytes[std::size_t(y) * stride + std::size_t(x) * 4 + c] = std::uint8_t(random());
      }
    }
  }
};

std::vector<std::uint8_t> wholeConversion(const TestImage& image, QSize output) {
  YuvImageConverter converter;
  EXPECT_TRUE(converter.convert(image.view(), output, {}));
  return converter.picture().bytes;
}

struct PartialCase {
  const char* name;
  QSize image;
  QSize output;  // empty: the image's size
  std::vector<QRect> changes;
};

class PartialUpdate : public ::testing::TestWithParam<PartialCase> {};

TEST_P(PartialUpdate, EqualsTheWholeConversionOfTheNewImage) {
  const PartialCase& c = GetParam();
  TestImage image(c.image.width(), c.image.height(), 1);
  YuvImageConverter converter;
  ASSERT_TRUE(converter.convert(image.view(), c.output, {}));
  const std::int64_t wholePixels = converter.lastConvertedPixels();

  unsigned seed = 2;
  for (const QRect& change : c.changes) image.scribble(change, seed++);
  ASSERT_TRUE(converter.convert(image.view(), c.output, c.changes));

  EXPECT_EQ(converter.picture().bytes, wholeConversion(image, c.output));
  EXPECT_LT(converter.lastConvertedPixels(), wholePixels) << "the small change was converted whole";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PartialUpdate,
    ::testing::Values(
        PartialCase{"OnePixelAtOddPosition", {64, 48}, {}, {QRect(13, 7, 1, 1)}},
        PartialCase{"OddRectangles", {64, 48}, {}, {QRect(3, 5, 7, 3), QRect(40, 21, 9, 11)}},
        PartialCase{"RightAndBottomEdges", {64, 48}, {}, {QRect(61, 10, 3, 5), QRect(10, 45, 6, 3), QRect(62, 46, 2, 2)}},
        PartialCase{"OddImageSize", {65, 47}, {}, {QRect(64, 46, 1, 1), QRect(0, 0, 3, 3)}},
        PartialCase{"ScaledThreeQuarters", {160, 120}, {120, 90}, {QRect(33, 17, 5, 9), QRect(101, 3, 1, 1)}},
        PartialCase{"ScaledEdges", {160, 120}, {120, 90}, {QRect(157, 40, 3, 3), QRect(30, 117, 4, 3), QRect(158, 118, 2, 2)}},
        PartialCase{"ScaledOddImage", {203, 117}, {150, 86}, {QRect(101, 59, 3, 2), QRect(202, 116, 1, 1), QRect(0, 60, 1, 1)}},
        PartialCase{"ScaledToHalf", {128, 96}, {64, 48}, {QRect(31, 31, 3, 3), QRect(127, 95, 1, 1)}},
        // At exactly half size libyuv rounds the columns it scales one by one differently from those it
        // scales in groups; this change's columns fall between the groups.
        PartialCase{"ScaledToHalfBetweenColumnGroups", {640, 360}, {320, 180}, {QRect(100, 63, 1, 2)}},
        PartialCase{"ScaledOneSideOnly", {160, 90}, {120, 90}, {QRect(50, 50, 4, 4), QRect(159, 89, 1, 1)}},
        PartialCase{"ScreenToSentSize", {2560, 1440}, {1920, 1080}, {QRect(1200, 700, 40, 18), QRect(2540, 1420, 20, 20)}}),
    [](const ::testing::TestParamInfo<PartialCase>& info) { return std::string(info.param.name); });

// A whole conversion against libyuv called in one piece (scale the whole image, then convert it): the
// converter's own way (bands, clipped scaling) must give the same picture.
TEST(YuvImageConverter, WholeConversionEqualsOnePieceScaleAndConvert) {
  const std::pair<QSize, QSize> cases[] = {{{2560, 1440}, {1920, 1080}}, {{203, 117}, {150, 86}}, {{64, 48}, {64, 48}},
                                           {{65, 47}, {65, 47}}, {{128, 96}, {64, 48}}, {{40, 30}, {80, 60}}};
  for (const auto& [imageSize, output] : cases) {
    SCOPED_TRACE(std::to_string(imageSize.width()) + "x" + std::to_string(imageSize.height()));
    const TestImage image(imageSize.width(), imageSize.height(), 4);
    std::vector<std::uint8_t> scaled(std::size_t(output.width()) * 4 * output.height());
    libyuv::ARGBScale(image.bytes.data(), image.stride, image.width, image.height, scaled.data(), output.width() * 4,
                      output.width(), output.height(), libyuv::kFilterBilinear);
    I420Picture expected{output, std::vector<std::uint8_t>(I420Picture::byteCount(output))};
    libyuv::ARGBToI420(scaled.data(), output.width() * 4, expected.y(), output.width(), expected.u(),
                       expected.chromaWidth(), expected.v(), expected.chromaWidth(), output.width(), output.height());
    EXPECT_EQ(wholeConversion(image, output), expected.bytes);
  }
}

// Every single pixel of small scaled images changed on its own: the widening around a change must
// cover every output pixel the scaler lets it reach, at every phase of the scale.
TEST(YuvImageConverter, EachPixelChangedAloneScalesLikeAWholeConversion) {
  const std::pair<QSize, QSize> scales[] = {{{48, 36}, {36, 26}}, {{50, 30}, {34, 20}}, {{45, 31}, {44, 30}}};
  for (const auto& [imageSize, output] : scales) {
    TestImage image(imageSize.width(), imageSize.height(), 3);
    YuvImageConverter converter;
    ASSERT_TRUE(converter.convert(image.view(), output, {}));
    unsigned seed = 10;
    for (int y = 0; y < imageSize.height(); ++y) {
      for (int x = 0; x < imageSize.width(); ++x) {
        const QRect change(x, y, 1, 1);
        image.scribble(change, seed++);
        ASSERT_TRUE(converter.convert(image.view(), output, {change}));
        ASSERT_EQ(converter.picture().bytes, wholeConversion(image, output))
            << imageSize.width() << "x" << imageSize.height() << " at " << x << "," << y;
      }
    }
  }
}

TEST(YuvImageConverter, AGeometryChangeOrUnknownChangesConvertWhole) {
  struct Case {
    const char* name;
    QSize firstImage, firstOutput, secondImage, secondOutput;
    std::vector<QRect> changes;
    bool forgetChanges = false;  // an image in between never reached the converter
  };
  const Case cases[] = {
      {"image size", {64, 48}, {}, {80, 48}, {}, {QRect(1, 1, 2, 2)}},
      {"output size", {160, 120}, {120, 90}, {160, 120}, {80, 60}, {QRect(1, 1, 2, 2)}},
      {"no rectangles", {64, 48}, {}, {64, 48}, {}, {}},
      {"scaled up", {40, 30}, {80, 60}, {40, 30}, {80, 60}, {QRect(1, 1, 2, 2)}},
      {"an image missed", {64, 48}, {}, {64, 48}, {}, {QRect(1, 1, 2, 2)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    YuvImageConverter converter;
    TestImage first(c.firstImage.width(), c.firstImage.height(), 5);
    ASSERT_TRUE(converter.convert(first.view(), c.firstOutput, {}));
    if (c.forgetChanges) converter.forgetChanges();
    // The rectangles claim a small change, but the second image differs everywhere.
    TestImage second(c.secondImage.width(), c.secondImage.height(), 6);
    ASSERT_TRUE(converter.convert(second.view(), c.secondOutput, c.changes));
    const QSize expectedSize = c.secondOutput.isEmpty() ? c.secondImage : c.secondOutput;
    EXPECT_EQ(converter.picture().size, expectedSize);
    EXPECT_EQ(converter.picture().bytes, wholeConversion(second, c.secondOutput));
  }
}

TEST(YuvImageConverter, ManyOrLargeChangesConvertWholeAndStillMatch) {
  const QSize size(96, 64);
  std::vector<QRect> many;
  for (int i = 0; i < YuvImageConverter::kMaxRectangles + 5; ++i) many.push_back(QRect((i * 7) % 90, (i * 5) % 60, 2, 2));
  const std::vector<std::vector<QRect>> cases = {many, {QRect(0, 0, 90, 60)}};
  for (const auto& changes : cases) {
    TestImage image(size.width(), size.height(), 7);
    YuvImageConverter converter;
    ASSERT_TRUE(converter.convert(image.view(), {}, {}));
    unsigned seed = 8;
    for (const QRect& change : changes) image.scribble(change, seed++);
    ASSERT_TRUE(converter.convert(image.view(), {}, changes));
    EXPECT_EQ(converter.picture().bytes, wholeConversion(image, {}));
  }
}

TEST(YuvImageConverter, ColoursAndPlanesAreWhereI420PutsThem) {
  // BGRx bytes: pure red, green, blue and white, each a quarter (limited-range BT.601 values).
  struct Colour {
    std::uint8_t b, g, r;
    int y, u, v;
  };
  const Colour colours[] = {{0, 0, 255, 82, 90, 240}, {0, 255, 0, 145, 54, 34}, {255, 0, 0, 41, 240, 110},
                            {255, 255, 255, 235, 128, 128}};
  const int w = 32, h = 16;
  TestImage image(w, h, 9);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Colour& c = colours[x / (w / 4)];
      std::uint8_t* p = &image.bytes[std::size_t(y) * image.stride + std::size_t(x) * 4];
      p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 0;
    }
  }
  YuvImageConverter converter;
  ASSERT_TRUE(converter.convert(image.view(), {}, {}));
  I420Picture picture = converter.picture();
  ASSERT_EQ(picture.bytes.size(), std::size_t(w * h + 2 * (w / 2) * (h / 2)));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const int x = i * (w / 4) + 2;
    EXPECT_NEAR(picture.y()[5 * w + x], colours[i].y, 2);
    EXPECT_NEAR(picture.u()[2 * (w / 2) + x / 2], colours[i].u, 2);
    EXPECT_NEAR(picture.v()[2 * (w / 2) + x / 2], colours[i].v, 2);
  }
}

// One band of an image as a capture in bands hands it out, copied into a buffer of exactly its rows (so
// that a read outside them is a fault the sanitizer build sees).
struct Band {
  std::vector<std::uint8_t> bytes;
  BgrxView view;
};

// The bands of `image` that hold a changed row (every band when `changed` is empty), top to bottom: each
// `bandRows` rows of its own and `overlap` rows of each neighbour.
std::vector<Band> bandsOf(const TestImage& image, int bandRows, int overlap, const std::vector<QRect>& changed) {
  std::vector<Band> bands;
  for (int own = 0; own < image.height; own += bandRows) {
    const int top = std::max(0, own - overlap);
    const int bottom = std::min(image.height, own + bandRows + overlap);
    const bool holdsChange = changed.empty() || std::any_of(changed.begin(), changed.end(), [&](const QRect& r) {
                               return r.top() < bottom && r.bottom() >= top;
                             });
    if (!holdsChange) continue;
    Band band;
    band.bytes.assign(image.bytes.begin() + std::ptrdiff_t(top) * image.stride,
                      image.bytes.begin() + std::ptrdiff_t(bottom) * image.stride);
    band.view = {band.bytes.data(), image.width, image.height, image.stride, top, bottom - top};
    bands.push_back(std::move(band));
  }
  return bands;
}

void convertInBands(YuvImageConverter& converter, const TestImage& image, QSize output, int bandRows, int overlap,
                    const std::vector<QRect>& changed) {
  const std::vector<Band> bands = bandsOf(image, bandRows, overlap, changed);
  for (std::size_t i = 0; i < bands.size(); ++i) {
    ASSERT_TRUE(converter.convertBand(bands[i].view, output, changed, i == 0, i + 1 == bands.size())) << "band " << i;
  }
}

struct BandCase {
  const char* name;
  QSize display;
  int sentPercent;  // of the display's sent size
  int bandRows;
  std::vector<QRect> changes;
};

class BandedConversion : public ::testing::TestWithParam<BandCase> {};

// A display's images in bands that overlap as much as the capture is told to for it, at each size the
// picture is sent at: the first image (changed everywhere) and then a few changes near band edges, each
// converted from the bands that hold them, give exactly the pictures of whole conversions.
TEST_P(BandedConversion, EqualsTheWholeConversionOfEachImage) {
  const BandCase& c = GetParam();
  const QSize sent = captureSize(c.display);
  const QSize output(sent.width() * c.sentPercent / 100 & ~1, sent.height() * c.sentPercent / 100 & ~1);
  const int overlap = captureBandOverlap(c.display, 50);
  TestImage image(c.display.width(), c.display.height(), 11);
  YuvImageConverter converter;
  convertInBands(converter, image, output, c.bandRows, overlap, {});
  ASSERT_EQ(converter.picture().bytes, wholeConversion(image, output));
  const std::int64_t wholePixels = converter.lastConvertedPixels();

  unsigned seed = 12;
  for (const QRect& change : c.changes) {
    SCOPED_TRACE(std::to_string(change.x()) + "," + std::to_string(change.y()));
    image.scribble(change, seed++);
    convertInBands(converter, image, output, c.bandRows, overlap, {change});
    ASSERT_EQ(converter.picture().bytes, wholeConversion(image, output));
    EXPECT_LT(converter.lastConvertedPixels(), wholePixels) << "the small change was converted whole";
    EXPECT_FALSE(converter.wantsWholeImage());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BandedConversion,
    ::testing::Values(
        BandCase{"SentAtItsOwnSize", {640, 360}, 100, 64, {QRect(10, 62, 5, 4), QRect(600, 127, 3, 2), QRect(3, 359, 4, 1)}},
        BandCase{"SentAtThreeQuarters", {640, 360}, 75, 64, {QRect(100, 60, 8, 8), QRect(300, 191, 2, 2), QRect(639, 352, 1, 8)}},
        BandCase{"SentAtHalf", {640, 360}, 50, 64, {QRect(100, 63, 1, 2), QRect(200, 128, 9, 3), QRect(500, 355, 9, 5)}},
        BandCase{"OddRowsAndBands", {642, 363}, 100, 50, {QRect(7, 49, 3, 3), QRect(641, 99, 1, 2), QRect(0, 362, 2, 1)}},
        BandCase{"WideDisplayAtHalf", {3840, 400}, 50, 32, {QRect(1000, 30, 16, 4), QRect(3830, 95, 10, 2), QRect(8, 396, 4, 4)}}),
    [](const ::testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

// Bands that share too few rows cannot give every scaled row: the converter asks for the next image
// whole, and every band of it (what a capture sends when asked) makes the missed rows good.
TEST(YuvImageConverter, BandsThatOverlapTooLittleAskForAWholeImage) {
  const QSize output(320, 180);
  TestImage image(640, 360, 13);
  YuvImageConverter converter;
  convertInBands(converter, image, output, 64, 0, {});
  EXPECT_NE(converter.picture().bytes, wholeConversion(image, output)) << "no row was missed: the case shows nothing";
  EXPECT_TRUE(converter.wantsWholeImage());
  image.scribble(QRect(10, 10, 4, 4), 14);
  convertInBands(converter, image, output, 64, captureBandOverlap(QSize(640, 360), 50), {});
  EXPECT_EQ(converter.picture().bytes, wholeConversion(image, output));
  EXPECT_FALSE(converter.wantsWholeImage());
}

// A band that does not continue an image begun, or one of an image to be scaled up, is refused, and the
// converter asks for the next image whole.
TEST(YuvImageConverter, RefusesBandsOutOfTurnOrToScaleUp) {
  TestImage image(64, 48, 15);
  const std::vector<Band> bands = bandsOf(image, 16, 2, {});
  YuvImageConverter converter;
  EXPECT_FALSE(converter.convertBand(bands[1].view, {}, {}, false, false)) << "a band before any image";
  EXPECT_FALSE(converter.convertBand(bands[0].view, QSize(128, 96), {}, true, false)) << "scaling up in bands";
  ASSERT_TRUE(converter.convertBand(bands[0].view, {}, {}, true, false));
  const TestImage other(80, 48, 16);
  EXPECT_FALSE(converter.convertBand(bandsOf(other, 16, 2, {})[1].view, {}, {}, false, true)) << "another image's band";
  EXPECT_TRUE(converter.wantsWholeImage());
  image.scribble(QRect(1, 1, 2, 2), 17);
  convertInBands(converter, image, {}, 16, 2, {});
  EXPECT_EQ(converter.picture().bytes, wholeConversion(image, {}));
}

TEST(YuvImageConverter, RefusesInvalidImages) {
  std::vector<std::uint8_t> pixels(64 * 4 * 4);
  YuvImageConverter converter;
  EXPECT_FALSE(converter.convert({nullptr, 4, 4, 16}, {}, {}));
  EXPECT_FALSE(converter.convert({pixels.data(), 4, 4, 12}, {}, {}));  // stride shorter than a row
  EXPECT_FALSE(converter.convert({pixels.data(), 0, 4, 16}, {}, {}));
  EXPECT_FALSE(converter.convert({pixels.data(), 4, 4, 16, 2, 3}, {}, {}));  // rows past the image's end
  EXPECT_TRUE(converter.picture().bytes.empty());
}

}  // namespace
}  // namespace korventa
