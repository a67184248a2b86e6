// Screencopy capture and the protocol probe against a headless sway started by the test, with a
// window of the test's own whose colour the test sets.
#include "platform/wayland/WlrInputEventPoster.h"
#include "platform/wayland/WlrProtocols.h"
#include "platform/wayland/WlrScreenCapture.h"
#include "tests/support/EventLoop.h"
#include "tests/wlroots/SwayHeadless.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRect>

#include <atomic>
#include <mutex>
#include <vector>

namespace korventa {
namespace {

using namespace std::chrono_literals;
// Runs the real capture and input code against a headless sway started for each test. The fixture
// starts sway, exports its display and opens a client window of the output's size; startCapture()
// then sends images to ImageLog on the capture thread. Tests steer the window with text commands
// and poll the log from their own thread, so a mutex guards what both touch. Held images keep
// capture buffers in use, which the tests on waiting and on cleanup rely on.
constexpr QSize kOutput{1280, 720};

struct Pixel {
  // In the order of the bytes in memory, so the command "fill ff0000" (red) is read back as {0, 0,
  // 255}.
  int b = 0, g = 0, r = 0;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

// What the capture delivered, read on the capture thread; images are released at once unless held.
class ImageLog {
 public:
  std::function<void(CapturedImage)> sink() {
    // The callback keeps a bare pointer to this log, so the capture must be stopped before the log
    // is destroyed.
    return [this](CapturedImage image) {
      std::lock_guard lock(mutex_);
      sizes_.push_back(QSize(image.width, image.height));
      // Size and centre are copied out now, because an image that is not held is released when the
      // callback returns.
      centers_.push_back(pixelAt(image, image.width / 2, image.height / 2));
      if (hold_) held_.push_back(image);
    };
  }
  static Pixel pixelAt(const CapturedImage& image, int x, int y) {
    // Rows are stepped by stride, which may be larger than width * 4. The cast makes the row
    // offset a pointer-sized product instead of an int.
    const std::uint8_t* p = image.pixels + static_cast<std::ptrdiff_t>(y) * image.stride + x * 4;
    return Pixel{p[0], p[1], p[2]};
  }
  int count() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(sizes_.size());
  }
  Pixel lastCenter() {
    std::lock_guard lock(mutex_);
    // -1 matches no real byte, so a wait for a colour, black included, cannot succeed before the
    // first image.
    return centers_.empty() ? Pixel{-1, -1, -1} : centers_.back();
  }
  QSize lastSize() {
    std::lock_guard lock(mutex_);
    return sizes_.empty() ? QSize() : sizes_.back();
  }
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
  }
  std::vector<CapturedImage> takeHeld() {
    std::lock_guard lock(mutex_);
    // The caller now owns the held images, and the log keeps none; dropping the returned vector
    // gives them up.
    return std::move(held_);
  }

 private:
  std::mutex mutex_;
  std::vector<QSize> sizes_;
  std::vector<Pixel> centers_;
  std::vector<CapturedImage> held_;
  bool hold_ = false;
};

// Many entries under /proc/self/fd are links to sockets or anonymous files with no real path;
// without QDir::System they would be left out and a leak could go unseen.
int countEntries(const QString& dir) { return static_cast<int>(QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size()); }

int captureMappings() {
  QFile maps(QStringLiteral("/proc/self/maps"));
  // -1 rather than 0, so an unreadable file cannot pass for "no mappings left".
  if (!maps.open(QIODevice::ReadOnly)) return -1;
  return static_cast<int>(maps.readAll().count("korventa-capture"));
}

class WlrCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(sway_.start(&error)) << error.toStdString();
    // Before any probe, capture or poster, since the compositor is looked up through
    // WAYLAND_DISPLAY.
    sway_.exportDisplay();
    ASSERT_TRUE(client_.start(sway_.socketPath(), kOutput, &error)) << error.toStdString();
  }
  // log_ is declared after capture_ and so destroyed before it; stopping here ends the callbacks
  // while the log still exists. It also runs after tests that have already stopped the capture, so
  // a repeated stop() must be harmless.
  void TearDown() override { capture_->stop(); }

  bool startCapture(CaptureSettings settings = {}) {
    const std::optional<CaptureDisplay> display = capture_->firstDisplay(nullptr);
    if (!display) return false;
    QString error;
    const bool started = capture_->start(*display, settings, log_.sink(), &error);
    EXPECT_TRUE(started) << error.toStdString();
    return started;
  }

  test::SwayHeadless sway_{kOutput};
  test::WaylandTestClient client_;
  std::unique_ptr<ScreenCapture> capture_ = makeWlrScreenCapture();
  ImageLog log_;
};

TEST_F(WlrCaptureTest, ProbeFindsTheThreeProtocolsAndNothingWithoutACompositor) {
  const WlrProtocolSupport support = probeWlrProtocols();
  EXPECT_TRUE(support.screencopy);
  EXPECT_TRUE(support.virtualPointer);
  EXPECT_TRUE(support.virtualKeyboard);

  // Sway keeps running; only the name leads nowhere. The next SetUp() exports a valid display
  // again.
  qputenv("WAYLAND_DISPLAY", QFile::encodeName(sway_.socketPath() + QStringLiteral("-absent")));
  const WlrProtocolSupport none = probeWlrProtocols();
  EXPECT_FALSE(none.screencopy || none.virtualPointer || none.virtualKeyboard);
  QString error;
  EXPECT_FALSE(capture_->firstDisplay(&error));
  EXPECT_FALSE(error.isEmpty());
}

TEST_F(WlrCaptureTest, FirstDisplayIsTheOutputWithItsLogicalGeometry) {
  QString error;
  const std::optional<CaptureDisplay> display = capture_->firstDisplay(&error);
  ASSERT_TRUE(display) << error.toStdString();
  EXPECT_EQ(display->name, QStringLiteral("HEADLESS-1"));
  EXPECT_EQ(QRect(display->x, display->y, display->width, display->height), QRect(QPoint(0, 0), kOutput));

  CaptureDisplay missing = *display;
  missing.name = QStringLiteral("DP-9");
  EXPECT_FALSE(capture_->start(missing, {}, log_.sink(), &error));
  EXPECT_TRUE(error.contains(QStringLiteral("DP-9"))) << error.toStdString();
}

TEST_F(WlrCaptureTest, ImagesComeFirstAndThenOnlyWhenTheScreenChanges) {
  ASSERT_TRUE(startCapture());
  ASSERT_TRUE(test::waitUntil([&] { return log_.count() >= 1; }, 5s));
  EXPECT_EQ(log_.lastSize(), kOutput);
  EXPECT_EQ(log_.lastCenter(), (Pixel{40, 40, 40}));

  // A still screen: nothing more.
  test::pumpFor(300ms);
  // The first wait lets late images arrive; only then must the count stand still for a whole
  // second.
  const int settled = log_.count();
  test::pumpFor(1000ms);
  EXPECT_EQ(log_.count(), settled);

  client_.send(QStringLiteral("fill ff0000"));
  ASSERT_TRUE(test::waitUntil([&] { return log_.lastCenter() == Pixel{0, 0, 255}; }, 5s));
  client_.send(QStringLiteral("fill 0000ff"));
  ASSERT_TRUE(test::waitUntil([&] { return log_.lastCenter() == Pixel{255, 0, 0}; }, 5s));

  test::pumpFor(300ms);
  const int afterChanges = log_.count();
  test::pumpFor(1000ms);
  EXPECT_EQ(log_.count(), afterChanges);
}

TEST_F(WlrCaptureTest, PointerIsDrawnIntoTheImage) {
  client_.send(QStringLiteral("fill 000000"));
  ASSERT_TRUE(startCapture());
  ASSERT_TRUE(test::waitUntil([&] { return log_.lastCenter() == Pixel{0, 0, 0}; }, 5s));
  // The log records only the centre pixel, so whole images are kept for the search below. Holding
  // starts once the black window has been seen.
  log_.hold(true);
  WlrInputEventPoster poster;
  ASSERT_TRUE(poster.isOpen());
  poster.post(InputEvent::mouse(InputEvent::Type::mouseMoved, QPointF(640, 360)));
  // The pointer's image sits at its hot spot, the centre of the output: some pixel there is no longer black.
  bool drawn = false;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        // Each poll takes the images and releases them after the loop, so the capture gets its
        // buffers back and can deliver the pointer's image.
        for (const CapturedImage& image : log_.takeHeld()) {
          for (int dy = 0; dy < 16 && !drawn; ++dy) {
            for (int dx = 0; dx < 16 && !drawn; ++dx) drawn = !(ImageLog::pixelAt(image, 640 + dx, 360 + dy) == Pixel{});
          }
        }
        return drawn;
      },
      5s));
}

TEST_F(WlrCaptureTest, HeldImagesBoundTheCaptureAndReturnedOnesLetItGoOn) {
  client_.send(QStringLiteral("animate"));
  log_.hold(true);
  ASSERT_TRUE(startCapture({30, 2, true}));
  ASSERT_TRUE(test::waitUntil([&] { return log_.count() >= 2; }, 5s));
  test::pumpFor(500ms);
  EXPECT_EQ(log_.count(), 2);  // both buffers are out: the capture waits
  log_.hold(false);
  // Holding is switched off first; otherwise an image arriving after takeHeld() would be kept and
  // take up a buffer again.
  std::vector<CapturedImage> held = log_.takeHeld();
  held.clear();
  EXPECT_TRUE(test::waitUntil([&] { return log_.count() >= 6; }, 5s));
}

TEST_F(WlrCaptureTest, BusyScreenIsCappedAtTheFrameRate) {
  client_.send(QStringLiteral("animate"));
  ASSERT_TRUE(startCapture({10, 4, true}));
  ASSERT_TRUE(test::waitUntil([&] { return log_.count() >= 1; }, 5s));
  const int before = log_.count();
  test::pumpFor(2000ms);
  const int inTwoSeconds = log_.count() - before;
  // Ten images a second for two seconds make 20, plus one that may fall on the edge of the
  // interval.
  EXPECT_LE(inTwoSeconds, 21);
  EXPECT_GE(inTwoSeconds, 2);  // the animation does make images
}

TEST_F(WlrCaptureTest, StopLeavesNoThreadDescriptorOrSharedMemory) {
  const QString fdDir = QStringLiteral("/proc/self/fd");
  const QString taskDir = QStringLiteral("/proc/self/task");
  // A first round opens what Qt and the libraries open once.
  ASSERT_TRUE(startCapture());
  ASSERT_TRUE(test::waitUntil([&] { return log_.count() >= 1; }, 5s));
  capture_->stop();
  // Baselines are taken after one complete round, so what the libraries keep open for good does
  // not count as a leak.
  const int fds = countEntries(fdDir);
  const int threads = countEntries(taskDir);
  EXPECT_EQ(captureMappings(), 0);

  for (int round = 0; round < 3; ++round) {
    const int before = log_.count();
    log_.hold(true);
    ASSERT_TRUE(startCapture());
    // The colour alternates between rounds, so each round really changes the screen.
    client_.send(round % 2 ? QStringLiteral("fill 00ff00") : QStringLiteral("fill 202020"));
    ASSERT_TRUE(test::waitUntil([&] { return log_.count() >= before + 1; }, 5s));
    // A running capture adds exactly one thread.
    EXPECT_EQ(countEntries(taskDir), threads + 1);
    std::vector<CapturedImage> held = log_.takeHeld();
    log_.hold(false);
    capture_->stop();
    capture_->stop();  // harmless twice
    // An image held past stop() is still readable, and released afterwards.
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.front().width, kOutput.width());
    (void)ImageLog::pixelAt(held.front(), kOutput.width() - 1, kOutput.height() - 1);
    // The image taken before stop() keeps its shared memory mapped; releasing it must remove the
    // last mapping.
    EXPECT_GT(captureMappings(), 0);
    held.clear();
    EXPECT_EQ(captureMappings(), 0);
    EXPECT_EQ(countEntries(fdDir), fds);
    EXPECT_EQ(countEntries(taskDir), threads);
  }
}

TEST_F(WlrCaptureTest, CompositorGoingAwayEndsCaptureAndInputQuietly) {
  ASSERT_TRUE(startCapture());
  ASSERT_TRUE(test::waitUntil([&] { return log_.count() >= 1; }, 5s));
  WlrInputEventPoster poster;
  ASSERT_TRUE(poster.isOpen());
  sway_.stop();
  // Events after the compositor went: skipped, no crash (and no SIGPIPE); the poster notices.
  for (int i = 0; i < 20; ++i) {
    poster.post(InputEvent::mouse(InputEvent::Type::mouseMoved, QPointF(10 + i, 10)));
    poster.post(InputEvent::typed(InputEvent::Type::keyDown, QStringLiteral("ä")));
    poster.post(InputEvent::typed(InputEvent::Type::keyUp, QStringLiteral("ä")));
  }
  EXPECT_FALSE(poster.isOpen());
  const int count = log_.count();
  capture_->stop();  // returns: the thread had ended or ends now
  // No image may reach the log once stop() has returned.
  EXPECT_EQ(log_.count(), count);
  QString error;
  // The same capture object is started again with the compositor gone: it must fail with a message
  // rather than hang or crash.
  EXPECT_FALSE(capture_->start(CaptureDisplay{}, {}, log_.sink(), &error));
  EXPECT_FALSE(error.isEmpty());
}

}  // namespace
}  // namespace korventa
