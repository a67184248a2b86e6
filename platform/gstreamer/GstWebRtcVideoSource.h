#pragma once
// The video source on webrtcbin: an appsrc that sends I420 pictures at the size the encoder chain's size
// filter asks for. Each captured BGRx image is converted (and scaled) as it arrives, only in the parts
// that changed when the capture tells which, and the capture's buffer goes back at once. The peer
// connection links it into its pipeline once the offer has chosen the codec; until then only the newest
// picture is kept, and it is the first one sent. While the screen stands still the last picture is sent
// again once a second, so a receiver that joins late or asks for a keyframe still gets a picture.

#include "platform/WebRtc.h"
#include "platform/gstreamer/YuvImageConverter.h"

#include <QSize>

#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace korventa {

class GstWebRtcVideoSource : public WebRtcVideoSource,
                             public std::enable_shared_from_this<GstWebRtcVideoSource> {
 public:
  // Main thread (the repeat runs on the main queue).
  static std::shared_ptr<GstWebRtcVideoSource> create();
  ~GstWebRtcVideoSource() override;

  void setOutputSize(QSize size) override;
  void pushFrame(const CapturedImage& image) override;
  bool wantsWholeImage() const override;

  // For the peer connection.
  GstElement* appsrc() const { return appsrc_; }
  QSize outputSize() const;
  // The capsfilter after the scaler whose caps follow the output size (held with a reference).
  void setSizeFilter(GstElement* capsfilter);
  // Who sets the filter's caps when the output size changes (the link adaptation, which keeps its
  // scale step); without one the caps are the output size itself.
  void setSizeFollower(std::function<void(QSize)> follower);
  // Linked into a playing pipeline: images go through (the kept one at once); false drops them again.
  void setFlowing(bool flowing);

  // When the capture last handed over a new image (repeats of the last one do not count).
  std::chrono::steady_clock::time_point lastImageAt() const;
  // Called on the main thread right before the still picture goes out again (with the source's lock
  // held: it must not call back into the source).
  void setBeforeRepeat(std::function<void()> hook);

  // Caps of the size filter for a given output size (any size when empty).
  static GstCaps* sizeCaps(QSize size);

  // Output pixels converted since the start (a whole picture per image without change rectangles).
  std::int64_t convertedPixels() const;

 private:
  // The rate the caps announce. Images come only when the screen changes, at most 30 a second, but a
  // variable rate (0/1) makes x264 hold every image back until the next one arrives, to learn its
  // duration: one frame interval more while the screen moves, up to the idle repeat when it stops.
  static constexpr int kNominalFramesPerSecond = 30;

  GstWebRtcVideoSource();
  QSize pictureSizeLocked(const CapturedImage& image) const;
  void pushPictureLocked();
  void pushPlaceholderLocked();
  void pushLatestLocked();
  GstBuffer* pictureBufferLocked();
  void scheduleRepeat();
  void repeatIfIdle();

  mutable std::mutex mutex_;
  GstElement* appsrc_ = nullptr;
  GstElement* sizeFilter_ = nullptr;
  std::function<void(QSize)> sizeFollower_;
  QSize outputSize_;
  bool flowing_ = false;
  YuvImageConverter converter_;
  bool havePicture_ = false;
  std::int64_t convertedPixels_ = 0;
  // Buffers for the pictures sent, of the size in capsSize_ (the encoder returns them).
  GstBufferPool* pool_ = nullptr;
  QSize capsSize_;
  std::chrono::steady_clock::time_point lastPush_{};
  std::chrono::steady_clock::time_point lastImage_{};
  std::function<void()> beforeRepeat_;
};

}  // namespace korventa
