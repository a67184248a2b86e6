#include "platform/gstreamer/GstWebRtcVideoSource.h"

#include <QCoreApplication>
#include <QTimer>

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <cstring>

namespace korventa {

namespace {
// On a still screen the newest image goes out again once a second: the receiver keeps a live picture and
// the encoder refines it, and each repeat costs a conversion and an encode (measured on the real
// application: 0.11 of a core at two repeats a second).
constexpr auto kRepeatInterval = std::chrono::milliseconds(1000);
}

std::shared_ptr<GstWebRtcVideoSource> GstWebRtcVideoSource::create() {
  std::shared_ptr<GstWebRtcVideoSource> source(new GstWebRtcVideoSource());
  if (!source->appsrc_) return nullptr;
  source->scheduleRepeat();
  return source;
}

GstWebRtcVideoSource::GstWebRtcVideoSource() {
  appsrc_ = gst_element_factory_make("appsrc", nullptr);
  if (!appsrc_) return;
  gst_object_ref_sink(appsrc_);
  // Live, timestamped on arrival; one image queued at most, an older one dropped for a newer.
  g_object_set(appsrc_, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "max-buffers",
               guint64{1}, "max-bytes", guint64{0}, "leaky-type", 2 /* downstream */, "block", FALSE, nullptr);
}

GstWebRtcVideoSource::~GstWebRtcVideoSource() {
  if (pool_) {
    gst_buffer_pool_set_active(pool_, FALSE);
    gst_object_unref(pool_);
  }
  if (sizeFilter_) gst_object_unref(sizeFilter_);
  if (appsrc_) gst_object_unref(appsrc_);
}

GstCaps* GstWebRtcVideoSource::sizeCaps(QSize size) {
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
  if (size.isValid() && !size.isEmpty()) {
    gst_caps_set_simple(caps, "width", G_TYPE_INT, size.width(), "height", G_TYPE_INT, size.height(),
                        "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  }
  return caps;
}

void GstWebRtcVideoSource::setOutputSize(QSize size) {
  std::function<void(QSize)> follower;
  {
    std::lock_guard lock(mutex_);
    outputSize_ = size;
    follower = sizeFollower_;
    if (!follower && sizeFilter_) {
      GstCaps* caps = sizeCaps(size);
      g_object_set(sizeFilter_, "caps", caps, nullptr);
      gst_caps_unref(caps);
    }
  }
  if (follower) follower(size);
}

void GstWebRtcVideoSource::setSizeFollower(std::function<void(QSize)> follower) {
  std::lock_guard lock(mutex_);
  sizeFollower_ = std::move(follower);
}

QSize GstWebRtcVideoSource::outputSize() const {
  std::lock_guard lock(mutex_);
  return outputSize_;
}

void GstWebRtcVideoSource::setSizeFilter(GstElement* capsfilter) {
  std::lock_guard lock(mutex_);
  if (sizeFilter_) gst_object_unref(sizeFilter_);
  sizeFilter_ = capsfilter ? GST_ELEMENT(gst_object_ref(capsfilter)) : nullptr;
}

std::chrono::steady_clock::time_point GstWebRtcVideoSource::lastImageAt() const {
  std::lock_guard lock(mutex_);
  return lastImage_;
}

std::int64_t GstWebRtcVideoSource::convertedPixels() const {
  std::lock_guard lock(mutex_);
  return convertedPixels_;
}

void GstWebRtcVideoSource::setFlowing(bool flowing) {
  std::lock_guard lock(mutex_);
  flowing_ = flowing;
  if (flowing_) pushLatestLocked();
}

void GstWebRtcVideoSource::pushFrame(const CapturedImage& image) {
  std::lock_guard lock(mutex_);
  const BgrxView view{image.pixels, image.width, image.height, image.stride, image.heldTop(), image.bandRows};
  if (!converter_.convertBand(view, pictureSizeLocked(image), image.changed, image.firstBand, image.lastBand)) {
    // The next image's changes are counted from this one, which is not in the picture: convert it whole.
    converter_.forgetChanges();
    return;
  }
  if (!image.lastBand) return;
  havePicture_ = true;
  convertedPixels_ += converter_.lastConvertedPixels();
  lastImage_ = std::chrono::steady_clock::now();
  if (flowing_) pushPictureLocked();
}

bool GstWebRtcVideoSource::wantsWholeImage() const {
  std::lock_guard lock(mutex_);
  return converter_.wantsWholeImage();
}

// The size the size filter asks for, so that the scaler after the source has nothing to do; before the
// filter exists (or while it allows any size) the output size, else the image's own.
QSize GstWebRtcVideoSource::pictureSizeLocked(const CapturedImage& image) const {
  if (sizeFilter_) {
    GstCaps* caps = nullptr;
    g_object_get(sizeFilter_, "caps", &caps, nullptr);
    int width = 0;
    int height = 0;
    if (caps && gst_caps_get_size(caps) > 0) {
      const GstStructure* structure = gst_caps_get_structure(caps, 0);
      gst_structure_get_int(structure, "width", &width);
      gst_structure_get_int(structure, "height", &height);
    }
    if (caps) gst_caps_unref(caps);
    if (width > 0 && height > 0) return QSize(width, height);
  }
  if (outputSize_.isValid() && !outputSize_.isEmpty()) return outputSize_;
  return QSize(image.width, image.height);
}

// A buffer from the pool for the current picture's size, in GStreamer's own I420 layout; a new size gets
// new caps and a new pool.
GstBuffer* GstWebRtcVideoSource::pictureBufferLocked() {
  const QSize size = converter_.picture().size;
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, guint(size.width()), guint(size.height()));
  if (size != capsSize_ || !pool_) {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                        size.width(), "height", G_TYPE_INT, size.height(), "framerate",
                                        GST_TYPE_FRACTION, kNominalFramesPerSecond, 1, "pixel-aspect-ratio",
                                        GST_TYPE_FRACTION, 1, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(appsrc_), caps);
    if (pool_) {
      gst_buffer_pool_set_active(pool_, FALSE);
      gst_object_unref(pool_);
    }
    pool_ = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool_);
    // Two in use at once in the usual case (one queued, one in the encoder); more are made if needed.
    gst_buffer_pool_config_set_params(config, caps, guint(info.size), 2, 0);
    gst_buffer_pool_set_config(pool_, config);
    gst_buffer_pool_set_active(pool_, TRUE);
    gst_caps_unref(caps);
    capsSize_ = size;
  }
  GstBuffer* buffer = nullptr;
  if (gst_buffer_pool_acquire_buffer(pool_, &buffer, nullptr) != GST_FLOW_OK || !buffer) return nullptr;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return nullptr;
  }
  const I420Picture& picture = converter_.picture();
  const std::uint8_t* planes[3] = {picture.y(), picture.u(), picture.v()};
  const int widths[3] = {size.width(), picture.chromaWidth(), picture.chromaWidth()};
  const int heights[3] = {size.height(), picture.chromaHeight(), picture.chromaHeight()};
  for (int plane = 0; plane < 3; ++plane) {
    auto* target = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
    const int targetStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    for (int row = 0; row < heights[plane]; ++row) {
      std::memcpy(target + std::size_t(row) * targetStride, planes[plane] + std::size_t(row) * widths[plane],
                  std::size_t(widths[plane]));
    }
  }
  gst_video_frame_unmap(&frame);
  return buffer;
}

void GstWebRtcVideoSource::pushPictureLocked() {
  GstBuffer* buffer = pictureBufferLocked();
  if (!buffer) return;
  gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
  lastPush_ = std::chrono::steady_clock::now();
}

// The newest picture, or the black one while there is none yet.
void GstWebRtcVideoSource::pushLatestLocked() {
  if (havePicture_) {
    pushPictureLocked();
  } else {
    pushPlaceholderLocked();
  }
}

// A black picture while the capture has given no image yet (a desktop that asks the person first can
// take many seconds): Chromium decoded the pictures of a stream whose first one came long after the
// connection stood, but its video element never presented any of them.
void GstWebRtcVideoSource::pushPlaceholderLocked() {
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 360;
  std::vector<std::uint8_t> black(std::size_t(kWidth) * kHeight * 4, 0);
  CapturedImage image;
  image.pixels = black.data();
  image.width = kWidth;
  image.height = kHeight;
  image.stride = kWidth * 4;
  const BgrxView view{image.pixels, image.width, image.height, image.stride};
  const bool converted = converter_.convert(view, pictureSizeLocked(image), {});
  // The first image of the capture is converted whole, whatever it says changed.
  converter_.forgetChanges();
  if (converted) pushPictureLocked();
}

void GstWebRtcVideoSource::scheduleRepeat() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QTimer::singleShot(kRepeatInterval, app, [weak = weak_from_this()] {
    if (auto source = weak.lock()) {
      source->repeatIfIdle();
      source->scheduleRepeat();
    }
  });
}

void GstWebRtcVideoSource::setBeforeRepeat(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  beforeRepeat_ = std::move(hook);
}

void GstWebRtcVideoSource::repeatIfIdle() {
  std::lock_guard lock(mutex_);
  if (!flowing_) return;
  if (std::chrono::steady_clock::now() - lastPush_ < kRepeatInterval) return;
  if (beforeRepeat_) beforeRepeat_();
  pushLatestLocked();
}

}  // namespace korventa
