/*
 * Builds the encoding branch behind a video source and steers it while it plays. Images leave the
 * leaky queue through a probe that enforces the frame-rate cap and counts what passes;
 * updateImageRate() turns that count into a measured rate, and apply() derives the encoder's
 * bitrate and buffer from it. Two probes on the encoder's source pad limit keyframe requests
 * coming up and count encoded pictures going down. The probes share atomics with the control
 * methods, while settings and measurements are guarded by mutex_, which is released before element
 * properties are set.
 */
#include "platform/gstreamer/GstVideoEncoderChain.h"

#include "platform/gstreamer/GstPlayoutDelayExtension.h"
#include "platform/gstreamer/GstWebRtcVideoSource.h"

#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace korventa {

namespace {

constexpr const char* kTransportCcUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// Frames a periodic keyframe is apart; images come only when the screen changes, so this is long.
constexpr guint kKeyframeDistance = 600;
// The encoder's buffer, in time at the target bitrate: the most one picture (a keyframe above all) may
// exceed its share, so that it still leaves the link's queue within about this long.
constexpr double kVbvMs = 300;
// x264 needs room for at least one picture at the nominal frame rate.
constexpr double kMinVbvMs = 1000.0 / 30 + 1;

std::int64_t monotonicMs() { return g_get_monotonic_time() / 1000; }

}  // namespace

std::unique_ptr<GstVideoEncoderChain> GstVideoEncoderChain::create(GstElement* pipeline, GstElement* source,
                                                                   const Options& options) {
  const bool h264 = options.codec == gstwebrtc::VideoCodec::h264;
  std::vector<GstElement*> elements = {
      gst_element_factory_make("queue", nullptr),
      gst_element_factory_make("videoconvertscale", nullptr),
      gst_element_factory_make("capsfilter", nullptr),
      gst_element_factory_make(h264 ? "x264enc" : "vp8enc", nullptr),
  };
  // The order in this list is the link order, and the indexes used below depend on it: 4 is the
  // profile filter with H.264, but the payloader with VP8, which is therefore taken from the end.
  if (h264) {
    elements.push_back(gst_element_factory_make("capsfilter", nullptr));
    elements.push_back(gst_element_factory_make("h264parse", nullptr));
  }
  elements.push_back(gst_element_factory_make(h264 ? "rtph264pay" : "rtpvp8pay", nullptr));
  const bool complete = std::all_of(elements.begin(), elements.end(), [](GstElement* e) { return e != nullptr; });
  if (!complete) {
    for (GstElement* element : elements) {
      // No bin has taken these elements yet, so their references are still floating; sinking and
      // then dropping each one frees it.
      if (element) gst_object_unref(gst_object_ref_sink(element));
    }
    return nullptr;
  }

  std::unique_ptr<GstVideoEncoderChain> chain(new GstVideoEncoderChain());
  chain->codec_ = options.codec;
  chain->fullSize_ = options.fullSize;
  chain->elements_ = elements;
  chain->queue_ = elements[0];
  chain->convert_ = elements[1];
  chain->sizeFilter_ = elements[2];
  chain->encoder_ = elements[3];
  chain->payloader_ = elements.back();
  if (h264) {
    GstCaps* profile = gst_caps_from_string("video/x-h264,profile=constrained-baseline");
    g_object_set(elements[4], "caps", profile, nullptr);
    gst_caps_unref(profile);
  }
  chain->configure(options);

  // The bin takes over the floating references, so the chain's element pointers are borrowed from
  // the pipeline and are not released in the destructor.
  for (GstElement* element : elements) gst_bin_add(GST_BIN(pipeline), element);
  bool linked = gst_element_link(source, elements[0]);
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) linked = linked && gst_element_link(elements[i], elements[i + 1]);
  if (!linked) {
    gst_element_unlink(source, elements[0]);
    for (GstElement* element : elements) {
      // Removal can drop the last reference, and an element has to be in the NULL state before it
      // is disposed of. The chain is destroyed on this return too, with its pads still null, which
      // is why the destructor checks them.
      gst_element_set_state(element, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(pipeline), element);
    }
    return nullptr;
  }

  // After the leaky queue: what passes here is what the encoder gets (the queue drops images while the
  // encoder is busy), so the measured image rate is the encoder's.
  chain->imagePad_ = gst_element_get_static_pad(chain->queue_, "src");
  // The probes hold a bare pointer to the chain, without a reference, so the destructor has to
  // take them off again.
  chain->imageProbe_ = gst_pad_add_probe(chain->imagePad_, GST_PAD_PROBE_TYPE_BUFFER, onImage, chain.get(), nullptr);
  chain->encoderSource_ = gst_element_get_static_pad(chain->encoder_, "src");
  chain->eventProbe_ =
      gst_pad_add_probe(chain->encoderSource_, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent, chain.get(), nullptr);
  chain->encodedProbe_ =
      gst_pad_add_probe(chain->encoderSource_, GST_PAD_PROBE_TYPE_BUFFER, onEncoded, chain.get(), nullptr);
  // Sets the first bitrate: encoderBitrateBps_ is still 0, so any positive start value counts as a
  // change, and at the assumed 30 images a second it is not raised.
  chain->apply({options.startBitrateBps, kNominalFramesPerSecond, 100});
  return chain;
}

GstVideoEncoderChain::~GstVideoEncoderChain() {
  if (playoutDelayExtension_) gst_object_unref(playoutDelayExtension_);
  if (imagePad_) {
    gst_pad_remove_probe(imagePad_, imageProbe_);
    gst_object_unref(imagePad_);
  }
  if (encoderSource_) {
    gst_pad_remove_probe(encoderSource_, eventProbe_);
    gst_pad_remove_probe(encoderSource_, encodedProbe_);
    gst_object_unref(encoderSource_);
  }
}

void GstVideoEncoderChain::configure(const Options& options) {
  // One image waits at most; an encoder that falls behind drops the older ones.
  g_object_set(queue_, "max-size-buffers", 1u, "max-size-bytes", 0u, "max-size-time", guint64{0}, "leaky",
               2 /* downstream */, nullptr);
  g_object_set(convert_, "n-threads", 2u, "add-borders", FALSE, nullptr);
  GstCaps* sizeCaps = GstWebRtcVideoSource::sizeCaps(options.fullSize);
  g_object_set(sizeFilter_, "caps", sizeCaps, nullptr);
  gst_caps_unref(sizeCaps);
  if (codec_ == gstwebrtc::VideoCodec::h264) {
    gst_util_set_object_arg(G_OBJECT(encoder_), "tune", "zerolatency");
    gst_util_set_object_arg(G_OBJECT(encoder_), "speed-preset", "ultrafast");
    // Slices over the threads, not whole frames: frame threads hold each image back one frame
    // (about 33 ms more at 30 fps). x264enc's own default switches them off again after the tune.
    g_object_set(encoder_, "key-int-max", kKeyframeDistance, "threads", 2u, "sliced-threads", TRUE, nullptr);
    // Repeats the parameter sets with every IDR picture, so that a receiver can begin decoding at
    // any of them.
    g_object_set(payloader_, "config-interval", -1, nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader_), "aggregate-mode", "zero-latency");
  } else {
    // No lag in frames: otherwise the encoder would hold images back to look ahead, adding delay.
    g_object_set(encoder_, "deadline", gint64{1}, "cpu-used", 8, "threads", 2, "lag-in-frames", 0,
                 "keyframe-max-dist", int(kKeyframeDistance), "token-partitions", 2, nullptr);
    gst_util_set_object_arg(G_OBJECT(encoder_), "end-usage", "cbr");
    gst_util_set_object_arg(G_OBJECT(encoder_), "error-resilient", "partitions");
    gst_util_set_object_arg(G_OBJECT(payloader_), "picture-id-mode", "15-bit");
  }
  g_object_set(payloader_, "pt", guint(options.payloadType), "mtu", 1200u, nullptr);
  if (options.transportCcExtensionId) {
    // Without an element for this URI the result is null and the stream goes on without the
    // extension.
    if (GstRTPHeaderExtension* extension = gst_rtp_header_extension_create_from_uri(kTransportCcUri)) {
      gst_rtp_header_extension_set_id(extension, guint(*options.transportCcExtensionId));
      g_signal_emit_by_name(payloader_, "add-extension", extension);
      gst_object_unref(extension);
    }
  }
  if (options.playoutDelayExtensionId) {
    // This reference is kept, unlike the one above, because setPlayoutDelay() changes the
    // extension while packets flow.
    playoutDelayExtension_ = GstPlayoutDelayExtension::create();
    gst_rtp_header_extension_set_id(playoutDelayExtension_, guint(*options.playoutDelayExtensionId));
    g_signal_emit_by_name(payloader_, "add-extension", playoutDelayExtension_);
  }
}

GstPad* GstVideoEncoderChain::sourcePad() const { return gst_element_get_static_pad(payloader_, "src"); }

void GstVideoEncoderChain::syncStates() {
  // Downstream first, so that nothing pushes into an element that is not playing yet.
  for (auto it = elements_.rbegin(); it != elements_.rend(); ++it) gst_element_sync_state_with_parent(*it);
}

std::int64_t GstVideoEncoderChain::encoderBitrateFor(std::int64_t targetBps, double imagesPerSecond) {
  // The inner limit avoids a division by zero when no images come. At 1 Mbit/s, 10 images a second
  // give a factor of 3 and so 3 Mbit/s; 2 a second would give 15, which is held at 6. The factor
  // never goes below 1.
  const double factor = std::clamp(kNominalFramesPerSecond / std::max(imagesPerSecond, 0.1), 1.0, kMaxBudgetFactor);
  return std::int64_t(double(targetBps) * factor);
}

double GstVideoEncoderChain::bufferMsFor(std::int64_t targetBps, std::int64_t encoderBps) {
  if (targetBps <= 0 || encoderBps <= 0) return kVbvMs;
  // With a 1 Mbit/s target and the encoder at 3 Mbit/s this gives 100 ms, which is 300,000 bits,
  // as many as 300 ms hold at the target. Even the largest factor, 6, leaves 50 ms, above the
  // floor.
  return std::max(kMinVbvMs, kVbvMs * double(targetBps) / double(encoderBps));
}

void GstVideoEncoderChain::apply(const StreamSettings& settings) {
  StreamSettings previous;
  std::int64_t bitrate = 0;
  {
    std::lock_guard lock(mutex_);
    previous = applied_;
    applied_ = settings;
    // Takes the lower of the measured rate and the new cap, so a tighter cap raises the budget per
    // image at once instead of after the next measurements.
    const double expected = std::min<double>(imagesPerSecond_, settings.framesPerSecond);
    bitrate = encoderBitrateFor(settings.bitrateBps, expected);
    // From here on 0 means that the encoder already has this bitrate and its properties are left
    // alone.
    if (bitrate == encoderBitrateBps_) bitrate = 0;
    else encoderBitrateBps_ = bitrate;
  }
  const int framesPerSecond = std::clamp(settings.framesPerSecond, 1, kNominalFramesPerSecond);
  // An interval of 0 turns the cap off, as at 30 frames a second or more; 15 gives 66,666,666 ns
  // between images.
  minImageIntervalNs_.store(framesPerSecond >= kNominalFramesPerSecond ? 0 : std::int64_t(GST_SECOND) / framesPerSecond);
  if (bitrate > 0) setEncoderBitrate(bitrate, bufferMsFor(settings.bitrateBps, bitrate));
  // Has to stay outside the locked block, as setScale() takes mutex_ itself and the mutex is not
  // recursive. An unchanged scale is skipped because new caps cost a keyframe.
  if (settings.scalePercent != previous.scalePercent) setScale(settings.scalePercent);
}

void GstVideoEncoderChain::updateImageRate() {
  const std::int64_t now = monotonicMs();
  const std::uint64_t passed = passed_.load();
  StreamSettings settings;
  {
    std::lock_guard lock(mutex_);
    // The first call has no earlier time to compare with, so it records the starting point and
    // keeps the nominal rate.
    if (lastUpdateMs_ > 0 && now > lastUpdateMs_) {
      const double measured = double(passed - passedAtLastUpdate_) * 1000.0 / double(now - lastUpdateMs_);
      // Each measurement counts for half: from 30, two readings of 10 images a second give 20 and
      // then 15, so one quiet second does not swing the bitrate fully.
      imagesPerSecond_ = 0.5 * imagesPerSecond_ + 0.5 * measured;
    }
    passedAtLastUpdate_ = passed;
    lastUpdateMs_ = now;
    settings = applied_;
    measureDeltaPictures();
  }
  apply(settings);
}

void GstVideoEncoderChain::measureDeltaPictures() {
  const std::int64_t bytes = deltaBytes_.load();
  const std::uint64_t pictures = deltaPictures_.load();
  // With fewer new pictures the old marks stay, so they add up over several calls until there are
  // enough for an average.
  if (pictures - deltaPicturesAtLastUpdate_ >= kMinPicturesMeasured) {
    const double bits = double(bytes - deltaBytesAtLastUpdate_) * 8.0 / double(pictures - deltaPicturesAtLastUpdate_);
    // The first measurement is taken as it is, later ones are averaged in: 4 pictures of 6,000
    // bytes in all cost 12,000 bits each, and after an earlier 20,000 the result is 16,000.
    deltaPictureBits_ = deltaPictureBits_ ? 0.5 * *deltaPictureBits_ + 0.5 * bits : bits;
    deltaBytesAtLastUpdate_ = bytes;
    deltaPicturesAtLastUpdate_ = pictures;
  }
}

std::optional<double> GstVideoEncoderChain::deltaPictureBits() const {
  std::lock_guard lock(mutex_);
  return deltaPictureBits_;
}

StreamSettings GstVideoEncoderChain::applied() const {
  std::lock_guard lock(mutex_);
  return applied_;
}

void GstVideoEncoderChain::setEncoderBitrate(std::int64_t bps, double bufferMs) {
  // The encoders size their buffer as a time at the bitrate they are given; that bitrate is raised for
  // images that do not come, so the time shrinks by as much and the buffer holds the same bits.
  if (codec_ == gstwebrtc::VideoCodec::h264) {
    // x264enc takes kbit/s, hence the division and the minimum of 1; vp8enc below takes bit/s,
    // limited to what its int property holds.
    g_object_set(encoder_, "bitrate", guint(std::max<std::int64_t>(bps / 1000, 1)), "vbv-buf-capacity",
                 guint(std::lround(bufferMs)), nullptr);
  } else {
    const int buffer = int(std::lround(bufferMs));
    // The initial and optimal levels are parts of the buffer and shrink with it: 300 ms gives 200
    // and 250.
    g_object_set(encoder_, "target-bitrate", gint(std::min<std::int64_t>(bps, G_MAXINT)), "buffer-size", buffer,
                 "buffer-initial-size", buffer * 2 / 3, "buffer-optimal-size", buffer * 5 / 6, nullptr);
  }
}

void GstVideoEncoderChain::setFullSize(QSize size) {
  int scalePercent = 100;
  {
    std::lock_guard lock(mutex_);
    fullSize_ = size;
    scalePercent = applied_.scalePercent;
  }
  setScale(scalePercent);
}

void GstVideoEncoderChain::setScale(int scalePercent) {
  QSize full;
  {
    std::lock_guard lock(mutex_);
    full = fullSize_;
  }
  // With no size known, the filter keeps the caps it has.
  if (!full.isValid() || full.isEmpty()) return;
  // Clears the lowest bit, since 4:2:0 video has one colour sample for two pixels each way:
  // 1366x768 at 50 % becomes 682x384, not 683x384.
  const QSize scaled((full.width() * scalePercent / 100) & ~1, (full.height() * scalePercent / 100) & ~1);
  GstCaps* caps = GstWebRtcVideoSource::sizeCaps(scaled);
  g_object_set(sizeFilter_, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

bool GstVideoEncoderChain::passImage(GstClockTime pts) {
  // The interval crosses threads as an atomic and is handed to cap_ here, so cap_ itself is
  // touched by the streaming thread alone.
  cap_.setMinIntervalNs(minImageIntervalNs_.load());
  // An image without a timestamp cannot be measured against the cap: it passes.
  if (GST_CLOCK_TIME_IS_VALID(pts) && !cap_.pass(std::int64_t(pts))) {
    ++dropped_;
    return false;
  }
  ++passed_;
  return true;
}

GstPadProbeReturn GstVideoEncoderChain::onImage(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* chain = static_cast<GstVideoEncoderChain*>(data);
  return chain->passImage(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info))) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

bool GstVideoEncoderChain::passKeyframeRequest() {
  const std::int64_t now = monotonicMs();
  std::int64_t last = lastKeyframeMs_.load();
  // If two threads ask at the same moment, the exchange lets one through and the other is held.
  // With the last keyframe let through at 5,000 ms, a request at 5,400 is held and one at 6,000
  // passes. The starting value of -1,000 lets the very first request pass.
  if (now - last < kMinKeyframeIntervalMs || !lastKeyframeMs_.compare_exchange_strong(last, now)) {
    keyframeHeld_.store(true);
    return false;
  }
  keyframeHeld_.store(false);
  ++keyframesForced_;
  return true;
}

GstPadProbeReturn GstVideoEncoderChain::onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  // Other upstream events pass untouched; the limit is for keyframe requests alone.
  if (!gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
  auto* chain = static_cast<GstVideoEncoderChain*>(data);
  return chain->passKeyframeRequest() ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

GstPadProbeReturn GstVideoEncoderChain::onEncoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  auto* chain = static_cast<GstVideoEncoderChain*>(data);
  // A buffer without the delta flag is a keyframe. It is counted apart, so that its size does not
  // distort the average cost of the pictures in between.
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
    chain->deltaBytes_ += std::int64_t(gst_buffer_get_size(buffer));
    ++chain->deltaPictures_;
    return GST_PAD_PROBE_OK;
  }
  chain->lastKeyframeBytes_.store(std::int64_t(gst_buffer_get_size(buffer)));
  ++chain->keyframesEncoded_;
  return GST_PAD_PROBE_OK;
}

void GstVideoEncoderChain::setPlayoutDelay(std::optional<PlayoutDelay> delay) {
  if (!playoutDelayExtension_) return;
  {
    std::lock_guard lock(mutex_);
    // Equal values end here, so a caller may repeat the same delay at no cost.
    if (playoutDelay_ == delay) return;
    playoutDelay_ = delay;
  }
  GstPlayoutDelayExtension::setDelay(playoutDelayExtension_, delay);
}

std::optional<PlayoutDelay> GstVideoEncoderChain::playoutDelay() const {
  std::lock_guard lock(mutex_);
  return playoutDelay_;
}

void GstVideoEncoderChain::requestKeyframe() {
  if (encoderSource_) {
    // The event enters at the pad that carries the upstream probe, so it is limited there like a
    // request from the receiver, and held if it comes too soon.
    gst_pad_send_event(encoderSource_, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  }
}

void GstVideoEncoderChain::serveHeldKeyframeRequest() {
  // The held flag is not cleared here but in passKeyframeRequest(), when the new request gets
  // through; if another one wins the race, the flag stays up for the next call.
  if (!keyframeHeld_.load() || monotonicMs() - lastKeyframeMs_.load() < kMinKeyframeIntervalMs) return;
  requestKeyframe();
}

}  // namespace korventa
