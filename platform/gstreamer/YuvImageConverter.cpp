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
  if (!image.isValid()) return false;
  if (outputSize.isEmpty()) outputSize = QSize(image.width, image.height);
  // Beyond libyuv's limits for a scaled picture.
  if (outputSize.width() > 32768 || outputSize.height() > 32768) return false;
  const QSize imageSize(image.width, image.height);
  const bool sameGeometry = imageSize == imageSize_ && outputSize == picture_.size && !picture_.bytes.empty();
  if (!sameGeometry) {
    picture_.size = outputSize;
    picture_.bytes.assign(I420Picture::byteCount(outputSize), 0);
    imageSize_ = imageSize;
    scaledBand_.clear();
    scaledBand_.shrink_to_fit();
  }
  // Scaling up reads past a clipped rectangle's rows in libyuv: only whole conversions then.
  const bool partialAllowed = sameGeometry && !wholeNext_ && !changed.empty() && outputSize.width() <= image.width &&
                              outputSize.height() <= image.height;
  wholeNext_ = false;
  if (!partialAllowed) {
    convertWhole(image);
    return true;
  }
  lastConvertedPixels_ = 0;
  for (const QRect& rect : outputRectsFor(image, changed)) convertOutputRect(image, rect);
  return true;
}

void YuvImageConverter::convertWhole(const BgrxView& image) {
  lastConvertedPixels_ = 0;
  const QSize out = picture_.size;
  if (scaling() && (out.width() > image.width || out.height() > image.height)) {
    // Scaling up: libyuv's clipped scaler reads past the rows of a band here, so the picture is scaled
    // in one piece (a rare case: the sent size is never larger than the display).
    std::vector<std::uint8_t> scaled(std::size_t(out.width()) * 4 * std::size_t(out.height()));
    libyuv::ARGBScale(image.pixels, image.stride, image.width, image.height, scaled.data(), out.width() * 4,
                      out.width(), out.height(), kFilter);
    convertBgrx(scaled.data(), out.width() * 4, QRect(QPoint(0, 0), out));
    return;
  }
  convertOutputRect(image, QRect(QPoint(0, 0), out));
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
  const int left = std::max(0, scaledDown(clipped.left(), out.width(), imageSize.width()) - kScaleMargin);
  const int top = std::max(0, scaledDown(clipped.top(), out.height(), imageSize.height()) - kScaleMargin);
  const int right = std::min(out.width(), scaledUp(clipped.left() + clipped.width(), out.width(), imageSize.width()) +
                                              kScaleMargin);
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

void YuvImageConverter::convertOutputRect(const BgrxView& image, const QRect& rect) {
  if (!scaling()) {
    convertBgrx(image.pixels + std::size_t(rect.y()) * image.stride + std::size_t(rect.x()) * 4, image.stride,
                rect);
    return;
  }
  const int bandStride = rect.width() * 4;
  scaledBand_.resize(std::max(scaledBand_.size(), std::size_t(bandStride) * kBandRows));
  for (int top = rect.top(); top <= rect.bottom(); top += kBandRows) {
    const QRect band(rect.left(), top, rect.width(), std::min(kBandRows, rect.bottom() + 1 - top));
    // libyuv writes the clip rectangle at its place in a destination of the output's size; that
    // destination is placed so that the band's place falls on the band buffer (libyuv only ever touches
    // the clip rectangle of it).
    const std::intptr_t origin = reinterpret_cast<std::intptr_t>(scaledBand_.data()) -
                                 std::intptr_t(band.y()) * bandStride - std::intptr_t(band.x()) * 4;
    libyuv::ARGBScaleClip(image.pixels, image.stride, image.width, image.height,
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
