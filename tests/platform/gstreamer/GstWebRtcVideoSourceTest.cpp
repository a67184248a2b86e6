// The video source in a small playing pipeline (its appsrc into an appsink): what it sends is I420 at the
// size its size filter asks for, a change converts only its own part, the captured image is let go at
// once, a still screen gets its picture again once a second, and an image it cannot take makes the next one
// a whole conversion.
#include "platform/gstreamer/GstWebRtcVideoSource.h"
#include "tests/support/EventLoop.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace korventa {
namespace {

// A captured BGRx image of one colour, with a flag that tells when the source let it go.
struct Image {
  std::vector<std::uint8_t> pixels;
  CapturedImage captured;
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);

  Image(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r)
      : pixels(std::size_t(width) * 4 * height) {
    for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i] = b, pixels[i + 1] = g, pixels[i + 2] = r;
    captured.pixels = pixels.data();
    captured.width = width;
    captured.height = height;
    captured.stride = width * 4;
    captured.keepAlive = std::shared_ptr<const void>(pixels.data(), [flag = released](const void*) { *flag = true; });
  }
};

struct Sent {
  QSize size;
  int centreLuma = -1;
};

class SourcePipeline {
 public:
  SourcePipeline() {
    gst_init(nullptr, nullptr);
    source_ = GstWebRtcVideoSource::create();
    pipeline_ = gst_pipeline_new(nullptr);
    sink_ = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink_, "sync", FALSE, "max-buffers", 10u, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), source_->appsrc(), sink_, nullptr);
    gst_element_link(source_->appsrc(), sink_);
    sizeFilter_ = gst_element_factory_make("capsfilter", nullptr);
    gst_object_ref_sink(sizeFilter_);
    source_->setSizeFilter(sizeFilter_);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    source_->setFlowing(true);
    // Until the capture's first image the receiver gets a black picture.
    placeholder_ = next();
  }
  ~SourcePipeline() {
    source_->setFlowing(false);
    source_->setSizeFilter(nullptr);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    gst_object_unref(sizeFilter_);
  }
  GstWebRtcVideoSource& source() { return *source_; }
  const Sent& placeholder() const { return placeholder_; }
  void askForSize(QSize size) {
    GstCaps* caps = GstWebRtcVideoSource::sizeCaps(size);
    g_object_set(sizeFilter_, "caps", caps, nullptr);
    gst_caps_unref(caps);
  }
  // The next picture the sink got (size empty when none came within `timeout`).
  Sent next(std::chrono::milliseconds timeout = 2000ms) {
    Sent sent;
    GstSample* sample = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!sample && std::chrono::steady_clock::now() < deadline) {
      sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 20 * GST_MSECOND);
      if (!sample) test::pumpFor(10ms);  // the once-a-second repeat runs on the main loop
    }
    if (!sample) return sent;
    GstVideoInfo info;
    GstVideoFrame frame;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_I420 &&
        gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      sent.size = QSize(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
      const auto* y = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
      sent.centreLuma = y[std::size_t(sent.size.height() / 2) * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0) + sent.size.width() / 2];
      gst_video_frame_unmap(&frame);
    }
    gst_sample_unref(sample);
    return sent;
  }

 private:
  std::shared_ptr<GstWebRtcVideoSource> source_;
  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;
  GstElement* sizeFilter_ = nullptr;
  Sent placeholder_;
};

TEST(GstWebRtcVideoSource, SendsI420AtTheSizeFiltersSizeAndLetsTheImageGoAtOnce) {
  SourcePipeline pipeline;
  EXPECT_EQ(pipeline.placeholder().size, QSize(640, 360));
  EXPECT_NEAR(pipeline.placeholder().centreLuma, 16, 1);  // black in limited range
  struct Case {
    QSize asked;  // empty: the filter allows any size, the output size counts
    QSize expected;
  };
  pipeline.source().setOutputSize(QSize(320, 180));
  const Case cases[] = {{{}, {320, 180}}, {{160, 90}, {160, 90}}, {{640, 360}, {640, 360}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.width());
    pipeline.askForSize(c.asked);
    auto image = std::make_unique<Image>(640, 360, 0, 0, 255);  // red
    const auto released = image->released;
    pipeline.source().pushFrame(image->captured);
    image->captured.keepAlive.reset();
    EXPECT_TRUE(released->load()) << "the source still holds the captured image";
    const Sent sent = pipeline.next();
    EXPECT_EQ(sent.size, c.expected);
    EXPECT_NEAR(sent.centreLuma, 82, 2);  // red in limited-range BT.601
  }
}

TEST(GstWebRtcVideoSource, AChangeConvertsOnlyItsPartAndAStillScreenRepeatsThePicture) {
  SourcePipeline pipeline;
  pipeline.source().setOutputSize(QSize(320, 180));
  Image red(640, 360, 0, 0, 255);
  pipeline.source().pushFrame(red.captured);
  ASSERT_EQ(pipeline.next().size, QSize(320, 180));
  const std::int64_t whole = pipeline.source().convertedPixels();
  EXPECT_EQ(whole, 320 * 180);

  Image white(640, 360, 255, 255, 255);
  white.captured.changed = {QRect(0, 0, 640, 360)};  // told wholly changed
  pipeline.source().pushFrame(white.captured);
  EXPECT_NEAR(pipeline.next().centreLuma, 235, 2);

  Image centre = Image(640, 360, 255, 255, 255);
  for (int y = 170; y < 190; ++y) {
    for (int x = 310; x < 330; ++x) centre.pixels[std::size_t(y) * 640 * 4 + std::size_t(x) * 4 + 0] = 0;  // yellow
  }
  centre.captured.changed = {QRect(310, 170, 20, 20)};
  const std::int64_t before = pipeline.source().convertedPixels();
  pipeline.source().pushFrame(centre.captured);
  const Sent changed = pipeline.next();
  EXPECT_NEAR(changed.centreLuma, 210, 3);
  EXPECT_LT(pipeline.source().convertedPixels() - before, whole / 10);

  // Nothing more comes from the capture: the same picture goes out again about a second later.
  const Sent repeated = pipeline.next(3000ms);
  EXPECT_EQ(repeated.size, QSize(320, 180));
  EXPECT_EQ(repeated.centreLuma, changed.centreLuma);

  // An image the source cannot take: the next one's changes do not count from the picture, so it is
  // converted whole (the centre turns green although only a corner is said to have changed).
  Image broken(640, 360, 0, 0, 0);
  broken.captured.stride = 100;
  pipeline.source().pushFrame(broken.captured);
  Image green(640, 360, 0, 255, 0);
  green.captured.changed = {QRect(0, 0, 4, 4)};
  pipeline.source().pushFrame(green.captured);
  EXPECT_NEAR(pipeline.next().centreLuma, 145, 2);
}

}  // namespace
}  // namespace korventa
