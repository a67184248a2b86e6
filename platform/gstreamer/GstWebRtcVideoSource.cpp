#include "platform/gstreamer/GstWebRtcVideoSource.h"

#include <QCoreApplication>
#include <QTimer>

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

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
  std::lock_guard lock(mutex_);
  outputSize_ = size;
  if (sizeFilter_) {
    GstCaps* caps = sizeCaps(size);
    g_object_set(sizeFilter_, "caps", caps, nullptr);
    gst_caps_unref(caps);
  }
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

void GstWebRtcVideoSource::setFlowing(bool flowing) {
  std::lock_guard lock(mutex_);
  flowing_ = flowing;
  if (flowing_ && last_) pushLocked(*last_);
}

void GstWebRtcVideoSource::pushFrame(const CapturedImage& image) {
  if (!image.pixels || image.width <= 0 || image.height <= 0 || image.stride < image.width * 4) return;
  std::lock_guard lock(mutex_);
  last_ = image;
  lastImage_ = std::chrono::steady_clock::now();
  if (flowing_) pushLocked(image);
}

void GstWebRtcVideoSource::pushLocked(const CapturedImage& image) {
  const QSize size(image.width, image.height);
  if (size != capsSize_) {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT,
                                        image.width, "height", G_TYPE_INT, image.height, "framerate",
                                        GST_TYPE_FRACTION, kNominalFramesPerSecond, 1, "pixel-aspect-ratio",
                                        GST_TYPE_FRACTION, 1, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(appsrc_), caps);
    gst_caps_unref(caps);
    capsSize_ = size;
  }
  const gsize bytes = gsize(image.stride) * gsize(image.height);
  // The buffer wraps the captured pixels; releasing it releases the image back to the capture.
  auto* hold = new std::shared_ptr<const void>(image.keepAlive);
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(image.pixels), bytes, 0, bytes, hold,
      [](gpointer data) { delete static_cast<std::shared_ptr<const void>*>(data); });
  gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
  gint strides[GST_VIDEO_MAX_PLANES] = {image.stride};
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRx, guint(image.width),
                                 guint(image.height), 1, offsets, strides);
  gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
  lastPush_ = std::chrono::steady_clock::now();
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

void GstWebRtcVideoSource::repeatIfIdle() {
  std::lock_guard lock(mutex_);
  if (!flowing_ || !last_) return;
  if (std::chrono::steady_clock::now() - lastPush_ < kRepeatInterval) return;
  pushLocked(*last_);
}

}  // namespace korventa
