#include "platform/gstreamer/YuvImageConverter.h"

#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace korventa {

namespace {

// The scaler's filter. Bilinear reads two source pixels around each output pixel's centre in each
// direction, so a changed source pixel reaches at most about one output pixel on either side of its
// own position when scaling down.
constexpr libyuv::FilterMode kFilter = libyuv::kFilterBilinear;
// Output pixels added on each side of a changed rectangle's scaled position: the filter's reach plus
// rounding of libyuv's 16.16 fixed-point steps.
constexpr int kScaleMargin = 2;
// Scaled rectangles start and end on this grid of output columns (or at the picture's right edge): libyuv
// scales groups of columns with vector instructions and the rest one by one, and at exactly half size
// the two round differently, so a rectangle must split its columns where a whole row does.
constexpr int kScaledColumnGrid = 16;
// Scaled pictures are made in bands of this many output rows (even, for the chroma grid): the scaler
// writes a band into a small buffer that the colour conversion then reads, instead of a whole scaled
// copy of the picture (8 MB at 1920x1080).
constexpr int kBandRows = 32;

QRect alignedToChromaGrid(const QRect& rect, QSize bounds) {
  const int left = rect.left() & ~1;
  const int top = rect.top() & ~1;
  const int right = std::min(bounds.width(), (rect.left() + rect.width() + 1) & ~1);
  const int bottom = std::min(bounds.height(), (rect.top() + rect.height() + 1) & ~1);
  return QRect(left, top, right - left, bottom - top);
}

std::int64_t areaOf(const QRect& rect) { return std::int64_t(rect.width()) * rect.height(); }

}  // namespace

std::size_t I420Picture::byteCount(QSize size) {
  if (size.isEmpty()) return 0;
  const std::size_t chroma = std::size_t((size.width() + 1) / 2) * std::size_t((size.height() + 1) / 2);
  return std::size_t(size.width()) * std::size_t(size.height()) + 2 * chroma;
}

void YuvImageConverter::forgetChanges() { wholeNext_ = true; }

bool YuvImageConverter::convert(const BgrxView& image, QSize outputSize, const std::vector<QRect>& changed) {
  return convertBand(image, outputSize, changed, true, true);
}

bool YuvImageConverter::convertBand(const BgrxView& band, QSize outputSize, const std::vector<QRect>& changed,
                                    bool firstBand, bool lastBand) {
  const bool continues = !firstBand && imageBegun_ && QSize(band.width, band.height) == imageSize_;
  if (!band.isValid() || (!firstBand && !continues)) {
    // What the image's earlier bands put into the picture is not all of its changes: start afresh.
    if (imageBegun_) wholeNext_ = true;
    imageBegun_ = false;
    return false;
  }
  if (firstBand && !beginImage(band, outputSize, changed)) return false;
  convertHeldRows(band);
  if (lastBand) {
    for (const QRect& rect : pending_) {
      missedRows_ = missedRows_ || changedBetween(std::max(rect.top(), doneRows_), rect.bottom() + 1);
    }
    if (missedRows_) wholeNext_ = true;
    pending_.clear();
    imageBegun_ = false;
  }
  return true;
}

// Sets the picture up for a new image and lists the output rectangles it changes.
bool YuvImageConverter::beginImage(const BgrxView& image, QSize outputSize, const std::vector<QRect>& changed) {
  imageBegun_ = false;
  if (outputSize.isEmpty()) outputSize = QSize(image.width, image.height);
  // Beyond libyuv's limits for a scaled picture.
  if (outputSize.width() > 32768 || outputSize.height() > 32768) return false;
  // Scaling up reads past a clipped rectangle's rows in libyuv: only whole conversions of whole images.
  const bool scalingUp = outputSize.width() > image.width || outputSize.height() > image.height;
  if (scalingUp && !image.isWhole()) return false;
  const QSize imageSize(image.width, image.height);
  const bool sameGeometry = imageSize == imageSize_ && outputSize == picture_.size && !picture_.bytes.empty();
  if (!sameGeometry) {
    picture_.size = outputSize;
    picture_.bytes.assign(I420Picture::byteCount(outputSize), 0);
    imageSize_ = imageSize;
    scaledBand_.clear();
    scaledBand_.shrink_to_fit();
  }
  const bool partialAllowed = sameGeometry && !wholeNext_ && !changed.empty() && !scalingUp;
  wholeNext_ = false;
  lastConvertedPixels_ = 0;
  doneRows_ = 0;
  missedRows_ = false;
  imageBegun_ = true;
  if (scalingUp) {
    convertScaledUp(image);
    pending_.clear();
    return true;
  }
  pending_ = partialAllowed ? outputRectsFor(image, changed) : std::vector<QRect>{QRect(QPoint(0, 0), picture_.size)};
  changedRows_.clear();
  if (partialAllowed) {
    for (const QRect& rect : changed) changedRows_.emplace_back(rect.top(), rect.bottom() + 1);
  }
  return true;
}

// Whether the output rows [outputTop, outputBottom) read an image row that changed (any row of an image
// changed everywhere). A pending rectangle is wider than the change by the scaler's reach and rounding:
// its rows that read no changed row stay as they are, whether a band held them or not.
bool YuvImageConverter::changedBetween(int outputTop, int outputBottom) const {
  if (outputTop >= outputBottom) return false;
  if (changedRows_.empty()) return true;
  const std::pair<int, int> read = sourceRowsFor(outputTop, outputBottom);
  return std::any_of(changedRows_.begin(), changedRows_.end(), [&](const std::pair<int, int>& rows) {
    return rows.first < read.second && rows.second > read.first;
  });
}

// The image rows [top, bottom) that the scaler may read for the output rows [outputTop, outputBottom):
// bilinear reads two rows around each output row's centre; two more on each side cover libyuv's 16.16
// fixed-point steps.
std::pair<int, int> YuvImageConverter::sourceRowsFor(int outputTop, int outputBottom) const {
  if (!scaling()) return {outputTop, outputBottom};
  const double rowsPerOutputRow = double(imageSize_.height()) / double(picture_.size.height());
  const int top = int(std::floor(outputTop * rowsPerOutputRow)) - 2;
  const int bottom = int(std::ceil(outputBottom * rowsPerOutputRow)) + 2;
  return {std::max(0, top), std::min(imageSize_.height(), bottom)};
}

// Converts the pending rectangles' rows that this band holds everything for and no earlier band did, two
// output rows at a time (the chroma grid).
void YuvImageConverter::convertHeldRows(const BgrxView& band) {
  const int outHeight = picture_.size.height();
  const int heldTop = band.top;
  const int heldBottom = band.top + band.heldRows();
  // libyuv's clipped scaler may read a little past the end of the last row it reads (see outputRectFor):
  // inside a band that is the next row, so the band's own last row is left to the next band.
  const int readableBottom = scaling() && heldBottom < band.height ? heldBottom - 1 : heldBottom;
  const auto pairRows = [&](int row) { return sourceRowsFor(row, std::min(row + 2, outHeight)); };
  int first = doneRows_;
  while (first < outHeight && pairRows(first).first < heldTop) first += 2;
  int end = first;
  while (end < outHeight && pairRows(end).second <= readableBottom) end += 2;
  end = std::min(end, outHeight);
  for (const QRect& rect : pending_) {
    // Rows above `first` that no band has done cannot be done by a later one, which starts lower still.
    if (changedBetween(std::max(rect.top(), doneRows_), std::min(rect.bottom() + 1, first))) missedRows_ = true;
    const int top = std::max(rect.top(), first);
    const int bottom = std::min(rect.bottom() + 1, end);
    if (top < bottom) convertOutputRect(band, QRect(rect.left(), top, rect.width(), bottom - top));
  }
  if (end > first) doneRows_ = std::max(doneRows_, end);
}

void YuvImageConverter::convertScaledUp(const BgrxView& image) {
  // libyuv's clipped scaler reads past the rows of a band here, so the picture is scaled in one piece (a
  // rare case: the sent size is never larger than the display).
  const QSize out = picture_.size;
  std::vector<std::uint8_t> scaled(std::size_t(out.width()) * 4 * std::size_t(out.height()));
  libyuv::ARGBScale(image.pixels, image.stride, image.width, image.height, scaled.data(), out.width() * 4,
                    out.width(), out.height(), kFilter);
  convertBgrx(scaled.data(), out.width() * 4, QRect(QPoint(0, 0), out));
}

// Where a changed image rectangle lands in the output, widened by the scaler's reach and aligned to the
// chroma grid; empty when it lies outside the image.
QRect YuvImageConverter::outputRectFor(const QRect& imageRect, QSize imageSize) const {
  const QRect clipped = imageRect.intersected(QRect(QPoint(0, 0), imageSize));
  if (clipped.isEmpty()) return {};
  const QSize out = picture_.size;
  if (!scaling()) return alignedToChromaGrid(clipped, out);
  const auto scaledDown = [](int v, int outSide, int inSide) { return int(std::int64_t(v) * outSide / inSide); };
  const auto scaledUp = [](int v, int outSide, int inSide) {
    return int((std::int64_t(v) * outSide + inSide - 1) / inSide);
  };
  const int left =
      std::max(0, scaledDown(clipped.left(), out.width(), imageSize.width()) - kScaleMargin) / kScaledColumnGrid *
      kScaledColumnGrid;
  const int top = std::max(0, scaledDown(clipped.top(), out.height(), imageSize.height()) - kScaleMargin);
  const int rightEdge = scaledUp(clipped.left() + clipped.width(), out.width(), imageSize.width()) + kScaleMargin;
  const int right = std::min(out.width(), (rightEdge + kScaledColumnGrid - 1) / kScaledColumnGrid * kScaledColumnGrid);
  const int bottom = std::min(
      out.height(), scaledUp(clipped.top() + clipped.height(), out.height(), imageSize.height()) + kScaleMargin);
  QRect rect = alignedToChromaGrid(QRect(left, top, right - left, bottom - top), out);
  // libyuv's clipped scaler bounds the source columns it reads by the image's width counted from the
  // clip's own first column: on the image's last row a rectangle that does not start at the left edge
  // would read a few pixels past the end of the image. Rectangles on the bottom rows start at 0.
  if (rect.bottom() >= out.height() - 1) rect.setLeft(0);
  return rect;
}

std::vector<QRect> YuvImageConverter::outputRectsFor(const BgrxView& image,
                                                     const std::vector<QRect>& changed) const {
  const QSize imageSize(image.width, image.height);
  std::vector<QRect> rects;
  rects.reserve(changed.size());
  for (const QRect& rect : changed) {
    const QRect out = outputRectFor(rect, imageSize);
    if (!out.isEmpty()) rects.push_back(out);
  }
  const QRect whole(QPoint(0, 0), picture_.size);
  if (int(rects.size()) > kMaxRectangles) {
    QRect bounds;
    for (const QRect& rect : rects) bounds = bounds.united(rect);
    rects = {bounds};
  }
  std::int64_t total = 0;
  for (const QRect& rect : rects) total += areaOf(rect);
  if (double(total) > kWholeShare * double(areaOf(whole))) return {whole};
  return rects;
}

// Converts the output rectangle `rect`, whose image rows `image` holds.
void YuvImageConverter::convertOutputRect(const BgrxView& image, const QRect& rect) {
  if (!scaling()) {
    convertBgrx(image.pixels + std::size_t(rect.y() - image.top) * image.stride + std::size_t(rect.x()) * 4,
                image.stride, rect);
    return;
  }
  // The scaler addresses rows from the image's first; a band's pixels start at its own first row.
  const auto* imageOrigin = reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::intptr_t>(image.pixels) -
                                                                  std::intptr_t(image.top) * image.stride);
  const int bandStride = rect.width() * 4;
  scaledBand_.resize(std::max(scaledBand_.size(), std::size_t(bandStride) * kBandRows));
  for (int top = rect.top(); top <= rect.bottom(); top += kBandRows) {
    const QRect band(rect.left(), top, rect.width(), std::min(kBandRows, rect.bottom() + 1 - top));
    // libyuv writes the clip rectangle at its place in a destination of the output's size; that
    // destination is placed so that the band's place falls on the band buffer (libyuv only ever touches
    // the clip rectangle of it).
    const std::intptr_t origin = reinterpret_cast<std::intptr_t>(scaledBand_.data()) -
                                 std::intptr_t(band.y()) * bandStride - std::intptr_t(band.x()) * 4;
    libyuv::ARGBScaleClip(imageOrigin, image.stride, image.width, image.height,
                          reinterpret_cast<std::uint8_t*>(origin), bandStride, picture_.size.width(),
                          picture_.size.height(), band.x(), band.y(), band.width(), band.height(), kFilter);
    convertBgrx(scaledBand_.data(), bandStride, band);
  }
}

// Converts BGRx pixels (`pixels` at the rectangle's top-left) into the picture's `rect`.
void YuvImageConverter::convertBgrx(const std::uint8_t* pixels, int stride, const QRect& rect) {
  const int outWidth = picture_.size.width();
  const int chromaStride = picture_.chromaWidth();
  const std::size_t chromaOffset = std::size_t(rect.y() / 2) * chromaStride + std::size_t(rect.x() / 2);
  // libyuv's "ARGB" is B,G,R,A in memory: the capture's BGRx (the fourth byte is ignored).
  libyuv::ARGBToI420(pixels, stride, picture_.y() + std::size_t(rect.y()) * outWidth + rect.x(), outWidth,
                     picture_.u() + chromaOffset, chromaStride, picture_.v() + chromaOffset, chromaStride,
                     rect.width(), rect.height());
  lastConvertedPixels_ += areaOf(rect);
}

}  // namespace korventa
