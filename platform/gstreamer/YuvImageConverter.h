#pragma once
// Turns captured BGRx images into I420 pictures at an output size (scaling when the sizes differ), and
// keeps the last picture, so that the next image converts only the parts that changed since the previous
// one. A partial update gives exactly the picture a whole conversion of the new image gives: each
// changed rectangle is widened by what the scaler reads around an output pixel and aligned to the 2x2
// chroma grid before it is converted. No GStreamer inside (libyuv does the pixel work).

#include <QRect>
#include <QSize>

#include <cstdint>
#include <utility>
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

// A BGRx image as the converter reads it (not owned), or one band of it: then only rows [top, top + rows)
// are there and `pixels` points at row `top` (rows 0: every row, top 0).
struct BgrxView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  int top = 0;
  int rows = 0;

  int heldRows() const { return rows > 0 ? rows : height; }
  bool isWhole() const { return top == 0 && heldRows() == height; }
  bool isValid() const {
    return pixels && width > 0 && height > 0 && stride >= width * 4 && top >= 0 && rows >= 0 &&
           top + heldRows() <= height;
  }
};

class YuvImageConverter {
 public:
  // Converts `image` to `outputSize` (the image's own size when empty). `changed` lists the rectangles,
  // in image coordinates, that differ from the previous image given to convert(); empty means unknown
  // (the whole image is converted). A new image size, a new output size or no previous picture convert
  // the whole image too. False (and the picture left as it was) for an invalid image or size.
  bool convert(const BgrxView& image, QSize outputSize, const std::vector<QRect>& changed);

  // The same, for an image that comes in bands, top to bottom: `firstBand` on its first, `lastBand` on its
  // last, `changed` the whole image's on each. A band converts the output rows not done yet for which it
  // holds every image row the scaler reads, so bands must overlap by that much (a few rows more than the
  // image's rows per output row). A changed output row that no band held, which only happens when they
  // overlap too little, leaves the next conversion whole. Scaling up needs the whole image at once. False
  // for an invalid band, a band that does not continue the image begun, or a size it cannot convert.
  bool convertBand(const BgrxView& band, QSize outputSize, const std::vector<QRect>& changed, bool firstBand,
                   bool lastBand);

  // The last converted picture (empty size before the first).
  const I420Picture& picture() const { return picture_; }
  // The next conversion is whole whatever rectangles it is given (an image in between never reached the
  // picture); the picture stays as it is until then.
  void forgetChanges();
  // The next conversion will be whole: an image in bands then needs all of its bands.
  bool wantsWholeImage() const { return wholeNext_; }

  // The output area converted by the last call, in output pixels (for measurement and tests).
  std::int64_t lastConvertedPixels() const { return lastConvertedPixels_; }

  // Changed parts larger than this share of the image, or more rectangles than kMaxRectangles (merged
  // into their bounding box first), are converted whole: one pass is cheaper than many small ones then.
  static constexpr double kWholeShare = 0.6;
  static constexpr int kMaxRectangles = 32;

 private:
  bool beginImage(const BgrxView& image, QSize outputSize, const std::vector<QRect>& changed);
  void convertHeldRows(const BgrxView& band);
  std::pair<int, int> sourceRowsFor(int outputTop, int outputBottom) const;
  bool changedBetween(int outputTop, int outputBottom) const;
  void convertScaledUp(const BgrxView& image);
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
  // The image being converted: the output rectangles it changes, the image rows that changed, the output
  // rows above `doneRows_` that its bands have dealt with, and whether a changed row was missed.
  std::vector<QRect> pending_;
  std::vector<std::pair<int, int>> changedRows_;  // image rows [first, second) that changed; empty: all
  int doneRows_ = 0;
  bool missedRows_ = false;
  bool imageBegun_ = false;
};

}  // namespace korventa
