#pragma once
// The encoder side of the sent video on one webrtcbin pipeline: queue → videoconvertscale → size
// filter → x264enc (constrained baseline) or vp8enc → payloader, linked after the video source's appsrc.
// It applies what the link allows while playing: the encoder's bitrate (x264enc `bitrate`, vp8enc
// `target-bitrate`, with a VBV of a few hundred milliseconds), a frame-rate cap that drops images
// before the encoder (no caps change, so no keyframe), and the sent size (a caps change: costs a
// keyframe, so the policy changes it rarely). Keyframes asked for by the receiver (PLI/FIR) go to the
// encoder at most once a second; a request within that second is kept and served when it has passed.
// The periodic keyframe interval is long: losses are repaired by retransmission.

#include "platform/gstreamer/GstWebRtcSdp.h"
#include "stream/FrameRateCap.h"
#include "stream/PlayoutDelayPolicy.h"
#include "stream/StreamAdaptationPolicy.h"

#include <QSize>

#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korventa {

class GstVideoEncoderChain {
 public:
  struct Options {
    gstwebrtc::VideoCodec codec = gstwebrtc::VideoCodec::vp8;
    int payloadType = 96;
    QSize fullSize;  // the sent size at 100 %; any size when empty
    std::int64_t startBitrateBps = 1'000'000;
    std::optional<int> transportCcExtensionId;  // numbers packets for transport-wide feedback
    std::optional<int> playoutDelayExtensionId;  // tells the receiver how long to hold pictures
  };

  // The frame rate the caps announce: x264 budgets bits per frame at this rate.
  static constexpr int kNominalFramesPerSecond = 30;
  static constexpr std::int64_t kMinKeyframeIntervalMs = 1000;

  // Adds the elements to the pipeline and links them after `source`. nullptr (and nothing added)
  // when an element is missing or the link fails.
  static std::unique_ptr<GstVideoEncoderChain> create(GstElement* pipeline, GstElement* source,
                                                      const Options& options);
  ~GstVideoEncoderChain();
  GstVideoEncoderChain(const GstVideoEncoderChain&) = delete;
  GstVideoEncoderChain& operator=(const GstVideoEncoderChain&) = delete;

  GstElement* sizeFilter() const { return sizeFilter_; }
  // The sent size at 100 % changed: the size filter asks for it at the scale in force. Any thread.
  void setFullSize(QSize size);
  GstElement* encoder() const { return encoder_; }
  // The payloader's source pad, to be linked to webrtcbin (a new reference).
  GstPad* sourcePad() const;
  void syncStates();

  // Any thread.
  void apply(const StreamSettings& settings);
  StreamSettings applied() const;
  // The bitrate the encoder is set to: the target, raised by the share of the nominal frame rate that
  // does not reach the encoder (the encoder budgets per frame at the nominal rate; images come only
  // when the screen changes, and the cap drops some), at most kMaxBudgetFactor times.
  static std::int64_t encoderBitrateFor(std::int64_t targetBps, double imagesPerSecond);
  static constexpr double kMaxBudgetFactor = 6;
  // The encoder's buffer (x264enc `vbv-buf-capacity`, vp8enc `buffer-size`) in ms at `encoderBps`
  // that holds a few hundred ms at `targetBps`: the largest picture stays a few hundred ms of the link.
  static double bufferMsFor(std::int64_t targetBps, std::int64_t encoderBps);
  // Measures the rate of images that reached the encoder since the last call and sets the encoder's
  // bitrate from it (call about once a second).
  void updateImageRate();
  // Images passed to the encoder and dropped by the cap since the start.
  std::uint64_t imagesPassed() const { return passed_.load(); }
  std::uint64_t imagesDropped() const { return dropped_.load(); }
  std::uint64_t keyframesForced() const { return keyframesForced_.load(); }
  // Keyframes the encoder produced since the start, and the size of the last one.
  std::uint64_t keyframesEncoded() const { return keyframesEncoded_.load(); }
  std::int64_t lastKeyframeBytes() const { return lastKeyframeBytes_.load(); }
  // What a picture between keyframes has cost lately, in bits (measured over at least a few pictures at
  // each updateImageRate()); nullopt until then.
  std::optional<double> deltaPictureBits() const;
  // Serves a held keyframe request once its second has passed (call about every 100 ms–1 s).
  void serveHeldKeyframeRequest();
  // Asks for a keyframe as a receiver's PLI does (at most one a second). Any thread.
  void requestKeyframe();
  // The playout delay every packet carries from now on (nullopt: none); without the extension
  // negotiated, nothing is sent and playoutDelay() stays nullopt. Any thread.
  void setPlayoutDelay(std::optional<PlayoutDelay> delay);
  std::optional<PlayoutDelay> playoutDelay() const;

 private:
  GstVideoEncoderChain() = default;
  void configure(const Options& options);
  void setEncoderBitrate(std::int64_t bps, double bufferMs);
  void setScale(int scalePercent);
  bool passImage(GstClockTime pts);
  void measureDeltaPictures();  // under mutex_
  bool passKeyframeRequest();

  static GstPadProbeReturn onImage(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn onUpstreamEvent(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn onEncoded(GstPad* pad, GstPadProbeInfo* info, gpointer data);

  gstwebrtc::VideoCodec codec_ = gstwebrtc::VideoCodec::vp8;
  QSize fullSize_;
  std::vector<GstElement*> elements_;  // in the pipeline, queue to payloader
  GstElement* queue_ = nullptr;
  GstElement* convert_ = nullptr;
  GstElement* sizeFilter_ = nullptr;
  GstElement* encoder_ = nullptr;
  GstElement* payloader_ = nullptr;
  GstRTPHeaderExtension* playoutDelayExtension_ = nullptr;  // our reference; the payloader holds one too
  GstPad* imagePad_ = nullptr;     // queue source: the frame-rate cap
  GstPad* encoderSource_ = nullptr; // keyframe requests come up through here
  gulong imageProbe_ = 0;
  gulong eventProbe_ = 0;
  gulong encodedProbe_ = 0;

  mutable std::mutex mutex_;
  StreamSettings applied_;
  std::optional<PlayoutDelay> playoutDelay_;
  std::atomic<std::int64_t> minImageIntervalNs_{0};
  FrameRateCap cap_;  // streaming thread only
  // Encoded pictures between keyframes, and their bytes, since the start.
  std::atomic<std::int64_t> deltaBytes_{0};
  std::atomic<std::uint64_t> deltaPictures_{0};
  std::atomic<std::uint64_t> passed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> keyframesForced_{0};
  std::atomic<std::uint64_t> keyframesEncoded_{0};
  std::atomic<std::int64_t> lastKeyframeBytes_{0};
  std::atomic<std::int64_t> lastKeyframeMs_{-kMinKeyframeIntervalMs};
  std::atomic<bool> keyframeHeld_{false};
  // The measured image rate (guarded by mutex_).
  double imagesPerSecond_ = kNominalFramesPerSecond;
  std::uint64_t passedAtLastUpdate_ = 0;
  std::int64_t lastUpdateMs_ = 0;
  std::int64_t encoderBitrateBps_ = 0;
  static constexpr std::uint64_t kMinPicturesMeasured = 3;
  std::int64_t deltaBytesAtLastUpdate_ = 0;
  std::uint64_t deltaPicturesAtLastUpdate_ = 0;
  std::optional<double> deltaPictureBits_;
};

}  // namespace korventa
