#pragma once
// Turns captured BGRx images into I420 pictures at an output size (scaling when the sizes differ), and
// keeps the last picture, so that the next image converts only the parts that changed since the previous
// one. A partial update gives exactly the picture a whole conversion of the new image gives: each
// changed rectangle is widened by what the scaler reads around an output pixel and aligned to the 2x2
// chroma grid before it is converted. No GStreamer inside (libyuv does the pixel work).

#include <QRect>
#include <QSize>

#include <cstdint>
#include <vector>

namespace korventa {

// One I420 picture in one block: the Y plane (`width` bytes a row), then U and V (each
// (width + 1) / 2 bytes a row, (height + 1) / 2 rows).
struct I420Picture {
  QSize size;
  std::vector<std::uint8_t> bytes;

  static std::size_t byteCount(QSize size);
  int chromaWidth() const { return (size.width() + 1) / 2; }
  int chromaHeight() const { return (size.height() + 1) / 2; }
  std::uint8_t* y() { return bytes.data(); }
  std::uint8_t* u() { return y() + std::size_t(size.width()) * size.height(); }
  std::uint8_t* v() { return u() + std::size_t(chromaWidth()) * chromaHeight(); }
  const std::uint8_t* y() const { return bytes.data(); }
  const std::uint8_t* u() const { return y() + std::size_t(size.width()) * size.height(); }
  const std::uint8_t* v() const { return u() + std::size_t(chromaWidth()) * chromaHeight(); }
};

// A BGRx image as the converter reads it (not owned).
struct BgrxView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;

  bool isValid() const { return pixels && width > 0 && height > 0 && stride >= width * 4; }
};

class YuvImageConverter {
 public:
  // Converts `image` to `outputSize` (the image's own size when empty). `changed` lists the rectangles,
  // in image coordinates, that differ from the previous image given to convert(); empty means unknown
  // (the whole image is converted). A new image size, a new output size or no previous picture convert
  // the whole image too. False (and the picture left as it was) for an invalid image or size.
  bool convert(const BgrxView& image, QSize outputSize, const std::vector<QRect>& changed);

  // The last converted picture (empty size before the first).
  const I420Picture& picture() const { return picture_; }
  // The next conversion is whole whatever rectangles it is given (an image in between never reached the
  // picture); the picture stays as it is until then.
  void forgetChanges();

  // The output area converted by the last call, in output pixels (for measurement and tests).
  std::int64_t lastConvertedPixels() const { return lastConvertedPixels_; }

  // Changed parts larger than this share of the image, or more rectangles than kMaxRectangles (merged
  // into their bounding box first), are converted whole: one pass is cheaper than many small ones then.
  static constexpr double kWholeShare = 0.6;
  static constexpr int kMaxRectangles = 32;

 private:
  void convertWhole(const BgrxView& image);
  void convertOutputRect(const BgrxView& image, const QRect& outputRect);
  void convertBgrx(const std::uint8_t* pixels, int stride, const QRect& rect);
  QRect outputRectFor(const QRect& imageRect, QSize imageSize) const;
  std::vector<QRect> outputRectsFor(const BgrxView& image, const std::vector<QRect>& changed) const;
  bool scaling() const { return imageSize_ != picture_.size; }

  I420Picture picture_;
  QSize imageSize_;
  // One band of the scaled image, still BGRx (only while scaling).
  std::vector<std::uint8_t> scaledBand_;
  std::int64_t lastConvertedPixels_ = 0;
  bool wholeNext_ = false;
};

}  // namespace korventa
