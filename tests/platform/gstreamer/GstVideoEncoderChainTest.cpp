// The encoder chain in a real playing pipeline (a live test source at 30 images a second into the
// chain, the payloader into a fakesink): the encoder's bitrate follows what is applied, the frame-rate
// cap drops images before the encoder, keyframe requests reach the encoder at most once a second, and
// the packets carry the playout delay that was set.
#include "platform/gstreamer/GstPlayoutDelayExtension.h"
#include "platform/gstreamer/GstVideoEncoderChain.h"
#include "tests/support/EventLoop.h"

#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace korventa {
namespace {

struct Pipeline {
  GstElement* pipeline = nullptr;
  std::unique_ptr<GstVideoEncoderChain> chain;

  // `pattern` is a videotestsrc pattern name.
  explicit Pipeline(gstwebrtc::VideoCodec codec, QSize size = QSize(320, 240), const char* pattern = "ball",
                    std::optional<int> playoutDelayExtensionId = std::nullopt) {
    gst_init(nullptr, nullptr);
    pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("videotestsrc", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(source, "is-live", TRUE, nullptr);
    gst_util_set_object_arg(G_OBJECT(source), "pattern", pattern);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    GstElement* rawCaps = gst_element_factory_make("capsfilter", nullptr);
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT,
                                        size.width(), "height", G_TYPE_INT, size.height(), "framerate",
                                        GST_TYPE_FRACTION, 30, 1, nullptr);
    g_object_set(rawCaps, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(pipeline), source, rawCaps, sink, nullptr);
    gst_element_link(source, rawCaps);
    GstVideoEncoderChain::Options options;
    options.codec = codec;
    options.fullSize = size;
    options.playoutDelayExtensionId = playoutDelayExtensionId;
    chain = GstVideoEncoderChain::create(pipeline, rawCaps, options);
    if (!chain) return;
    GstPad* out = chain->sourcePad();
    GstPad* in = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(out, in);
    gst_object_unref(out);
    gst_object_unref(in);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~Pipeline() {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    chain.reset();
    gst_object_unref(pipeline);
  }
  // Asks for a keyframe the way webrtcbin does: an upstream event from the payloader's peer.
  void requestKeyframe() {
    GstPad* out = chain->sourcePad();
    GstPad* peer = gst_pad_get_peer(out);
    gst_pad_push_event(peer, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(peer);
    gst_object_unref(out);
  }
};

std::int64_t encoderBitrate(GstElement* encoder, gstwebrtc::VideoCodec codec) {
  if (codec == gstwebrtc::VideoCodec::h264) {
    guint kbps = 0;
    g_object_get(encoder, "bitrate", &kbps, nullptr);
    return std::int64_t(kbps) * 1000;
  }
  gint bps = 0;
  g_object_get(encoder, "target-bitrate", &bps, nullptr);
  return bps;
}

QSize filterSize(GstElement* capsfilter) {
  GstCaps* caps = nullptr;
  g_object_get(capsfilter, "caps", &caps, nullptr);
  int width = 0;
  int height = 0;
  if (caps && gst_caps_get_size(caps) > 0) {
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width);
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &height);
  }
  if (caps) gst_caps_unref(caps);
  return {width, height};
}

// A new sent size (another display, the full resolution) keeps the scale step in force, and later steps
// are taken from the new size, not from the one the chain was made with.
TEST(GstVideoEncoderChain, ScaleStepsFollowANewFullSize) {
  Pipeline pipeline(gstwebrtc::VideoCodec::vp8, QSize(320, 240));
  ASSERT_TRUE(pipeline.chain);
  GstElement* filter = pipeline.chain->sizeFilter();
  EXPECT_EQ(filterSize(filter), QSize(320, 240));
  pipeline.chain->apply({500'000, 30, 50});
  EXPECT_EQ(filterSize(filter), QSize(160, 120));
  pipeline.chain->setFullSize(QSize(640, 480));
  EXPECT_EQ(filterSize(filter), QSize(320, 240)) << "still at 50 %, of the new size";
  pipeline.chain->apply({500'000, 30, 100});
  EXPECT_EQ(filterSize(filter), QSize(640, 480));
  pipeline.chain->apply({500'000, 30, 75});
  EXPECT_EQ(filterSize(filter), QSize(480, 360));
}

TEST(GstVideoEncoderChain, AppliesBitrateAndFrameRateWhilePlaying) {
  struct Row {
    const char* name;
    gstwebrtc::VideoCodec codec;
    StreamSettings settings;
    std::int64_t encoderBps;  // the target, raised by the share of images the cap keeps from the encoder
  };
  const std::vector<Row> rows = {
      {"H.264 at 30 fps", gstwebrtc::VideoCodec::h264, {1'200'000, 30, 100}, 1'200'000},
      {"H.264 capped at 10 fps", gstwebrtc::VideoCodec::h264, {300'000, 10, 100}, 900'000},
      {"VP8 capped at 15 fps", gstwebrtc::VideoCodec::vp8, {500'000, 15, 100}, 1'000'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pipeline pipeline(row.codec);
    ASSERT_TRUE(pipeline.chain);
    ASSERT_TRUE(test::waitUntil([&] { return pipeline.chain->imagesPassed() >= 3; }));
    pipeline.chain->apply(row.settings);
    EXPECT_EQ(encoderBitrate(pipeline.chain->encoder(), row.codec), row.encoderBps);
    // Over two seconds: never more images than the cap lets through (the queue before the cap may
    // drop some on a busy machine, so fewer is possible), none dropped without a cap.
    const std::uint64_t passedBefore = pipeline.chain->imagesPassed();
    const std::uint64_t droppedBefore = pipeline.chain->imagesDropped();
    const auto start = std::chrono::steady_clock::now();
    test::pumpFor(std::chrono::milliseconds(2000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double passed = double(pipeline.chain->imagesPassed() - passedBefore);
    const double dropped = double(pipeline.chain->imagesDropped() - droppedBefore);
    EXPECT_LE(passed, row.settings.framesPerSecond * seconds + 2) << passed << " passed, " << dropped << " dropped";
    EXPECT_GE(passed, seconds) << "images still reach the encoder";
    if (row.settings.framesPerSecond >= 30) {
      EXPECT_EQ(dropped, 0);
    } else {
      EXPECT_GT(dropped, 0);
    }
  }
}

TEST(GstVideoEncoderChain, KeyframeRequestsReachTheEncoderAtMostOnceASecond) {
  Pipeline pipeline(gstwebrtc::VideoCodec::h264);
  ASSERT_TRUE(pipeline.chain);
  ASSERT_TRUE(test::waitUntil([&] { return pipeline.chain->imagesPassed() >= 3; }));
  for (int i = 0; i < 4; ++i) pipeline.requestKeyframe();
  EXPECT_EQ(pipeline.chain->keyframesForced(), 1u) << "four requests at once: one keyframe";
  pipeline.chain->serveHeldKeyframeRequest();
  EXPECT_EQ(pipeline.chain->keyframesForced(), 1u) << "the held one waits for its second";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  pipeline.chain->serveHeldKeyframeRequest();
  EXPECT_EQ(pipeline.chain->keyframesForced(), 2u) << "then it is served";
  pipeline.chain->serveHeldKeyframeRequest();
  EXPECT_EQ(pipeline.chain->keyframesForced(), 2u) << "and only once";
}

// The encoder's buffer stays a few hundred ms of the target however far the bitrate it is given is
// raised for images that do not come: a keyframe asked for on a slow link must fit that link, not six
// times it (a keyframe that does not fit is lost in the link's queue, and the receiver asks again).
TEST(GstVideoEncoderChain, KeyframesFitAFewHundredMillisecondsOfTheTarget) {
  struct Row {
    const char* name;
    gstwebrtc::VideoCodec codec;
    StreamSettings settings;
  };
  const std::vector<Row> rows = {
      {"H.264, 300 kbit/s at 5 fps", gstwebrtc::VideoCodec::h264, {300'000, 5, 100}},
      {"H.264, 600 kbit/s at 10 fps", gstwebrtc::VideoCodec::h264, {600'000, 10, 100}},
      {"H.264, 2 Mbit/s at 30 fps", gstwebrtc::VideoCodec::h264, {2'000'000, 30, 100}},
  };
  constexpr double kBufferMs = 300;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fine detail at 1280x720: with the buffer sized at the raised bitrate a keyframe here took 35 KB
    // at 300 kbit/s (almost a second of the link), three times the buffer.
    Pipeline pipeline(row.codec, QSize(1280, 720), "spokes");
    ASSERT_TRUE(pipeline.chain);
    ASSERT_TRUE(test::waitUntil([&] { return pipeline.chain->keyframesEncoded() >= 1; }, std::chrono::seconds(10)));
    pipeline.chain->apply(row.settings);
    // Let the chain measure the capped image rate, as the session's tick does each second.
    for (int second = 0; second < 3; ++second) {
      test::pumpFor(std::chrono::milliseconds(1000));
      pipeline.chain->updateImageRate();
    }
    guint bitrateKbps = 0;
    guint bufferMs = 0;
    g_object_get(pipeline.chain->encoder(), "bitrate", &bitrateKbps, "vbv-buf-capacity", &bufferMs, nullptr);
    const double bufferBits = double(bitrateKbps) * double(bufferMs);
    const double targetBits = double(row.settings.bitrateBps) * kBufferMs / 1000.0;
    EXPECT_NEAR(bufferBits, targetBits, 0.05 * targetBits) << bitrateKbps << " kbit/s, " << bufferMs << " ms";

    const std::uint64_t before = pipeline.chain->keyframesEncoded();
    test::pumpFor(std::chrono::milliseconds(1100));  // past the keyframe spacing
    pipeline.requestKeyframe();
    ASSERT_TRUE(test::waitUntil([&] { return pipeline.chain->keyframesEncoded() > before; }, std::chrono::seconds(5)));
    const double keyframeBits = double(pipeline.chain->lastKeyframeBytes()) * 8;
    // x264 may overshoot its buffer a little on a keyframe; far beyond it the keyframe does not fit.
    EXPECT_LE(keyframeBits, 1.25 * targetBits) << "a keyframe of " << pipeline.chain->lastKeyframeBytes() << " bytes";
  }
}

// The payload of one one-byte header extension in each packet that reaches the sink, newest last.
class ExtensionReader {
 public:
  ExtensionReader(Pipeline& pipeline, guint8 id) : id_(id) {
    GstPad* out = pipeline.chain->sourcePad();
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, &ExtensionReader::onPacket, this, nullptr);
    gst_object_unref(out);
  }
  std::vector<std::vector<guint8>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(payloads_, {});
  }

 private:
  static GstPadProbeReturn onPacket(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<ExtensionReader*>(data);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
    gpointer bytes = nullptr;
    guint size = 0;
    std::vector<guint8> payload;
    if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, self->id_, 0, &bytes, &size)) {
      payload.assign(static_cast<guint8*>(bytes), static_cast<guint8*>(bytes) + size);
    }
    gst_rtp_buffer_unmap(&rtp);
    std::lock_guard lock(self->mutex_);
    self->payloads_.push_back(std::move(payload));
    return GST_PAD_PROBE_OK;
  }

  guint8 id_;
  std::mutex mutex_;
  std::vector<std::vector<guint8>> payloads_;
};

TEST(GstVideoEncoderChain, PacketsCarryThePlayoutDelayOnceOneIsSet) {
  Pipeline pipeline(gstwebrtc::VideoCodec::h264, QSize(320, 240), "ball", 5);
  ASSERT_TRUE(pipeline.chain);
  ExtensionReader reader(pipeline, 5);
  ASSERT_TRUE(test::waitUntil([&] { return pipeline.chain->imagesPassed() >= 3; }));
  test::pumpFor(std::chrono::milliseconds(200));
  std::vector<std::vector<guint8>> packets = reader.take();
  ASSERT_FALSE(packets.empty());
  for (const auto& payload : packets) EXPECT_TRUE(payload.empty()) << "no delay set: no extension";

  // 110 ms at least, 10 s at most: 11 and 1000 in tens, 12 bits each.
  pipeline.chain->setPlayoutDelay(PlayoutDelay{110, 10'000});
  EXPECT_EQ(pipeline.chain->playoutDelay(), (PlayoutDelay{110, 10'000}));
  test::pumpFor(std::chrono::milliseconds(100));
  reader.take();  // packets already on their way when it was set
  test::pumpFor(std::chrono::milliseconds(300));
  packets = reader.take();
  ASSERT_FALSE(packets.empty());
  for (const auto& payload : packets) EXPECT_EQ(payload, (std::vector<guint8>{0x00, 0xb3, 0xe8}));

  pipeline.chain->setPlayoutDelay(std::nullopt);
  test::pumpFor(std::chrono::milliseconds(100));
  reader.take();
  test::pumpFor(std::chrono::milliseconds(300));
  packets = reader.take();
  ASSERT_FALSE(packets.empty());
  for (const auto& payload : packets) EXPECT_TRUE(payload.empty());
}

TEST(GstPlayoutDelayExtension, EncodesBothBoundsInTensOfMilliseconds) {
  struct Row {
    PlayoutDelay delay;
    std::array<std::uint8_t, 3> bytes;
  };
  const std::vector<Row> rows = {
      {{0, 0}, {0x00, 0x00, 0x00}},
      {{105, 10'000}, {0x00, 0xb3, 0xe8}},     // 105 ms is rounded up to 110: the repair must fit
      {{200, 100}, {0x01, 0x40, 0x14}},        // the most is never below the least
      {{90'000, 90'000}, {0xff, 0xff, 0xff}},  // beyond what 12 bits hold: the largest
      {{-20, 10}, {0x00, 0x00, 0x01}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.delay.minMs);
    EXPECT_EQ(GstPlayoutDelayExtension::encode(row.delay), row.bytes);
  }
}

}  // namespace
}  // namespace korventa
