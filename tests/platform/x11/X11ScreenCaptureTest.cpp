// The X11 capture against a real X server: the display it picks, the images it delivers (size, pixels,
// pointer), when it delivers them, and what it leaves behind when stopped.
#include "platform/x11/X11ScreenCapture.h"
#include "tests/platform/x11/XTestClient.h"
#include "tests/support/EventLoop.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

using namespace std::chrono_literals;

namespace korventa {
namespace {

using test::pumpFor;
using test::waitUntil;

// A copy of one delivered image, taken on the capture thread.
struct Frame {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::int64_t timestampNs = 0;
  std::vector<std::uint8_t> pixels;
  std::vector<QRect> changed;

  // 0xRRGGBB of the pixel at (x, y); the fourth byte is not looked at.
  std::uint32_t rgb(int x, int y) const {
    const std::uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * stride + x * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  }
};

// Counts the images a capture delivers and keeps a copy of the last one; with `hold` it also keeps
// the images themselves (their buffers stay out) until released.
class Recorder {
 public:
  explicit Recorder(bool hold = false) : hold_(hold) {}

  std::function<void(CapturedImage)> sink() {
    return [this](CapturedImage image) {
      Frame frame{image.width, image.height, image.stride, image.timestampNs, {}, image.changed};
      frame.pixels.assign(image.pixels, image.pixels + static_cast<std::size_t>(image.stride) * image.height);
      std::lock_guard lock(mutex_);
      ++count_;
      previous_ = std::exchange(last_, std::move(frame));
      if (hold_) held_.push_back(std::move(image));
    };
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  Frame last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }
  // The image delivered before the last one.
  Frame previous() const {
    std::lock_guard lock(mutex_);
    return previous_;
  }
  std::deque<CapturedImage> takeHeld() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, {});
  }
  // Waits for at least `n` images in all, then for the screen to settle (no image for 300 ms).
  bool waitForCountAndQuiet(int n) {
    if (!waitUntil([&] { return count() >= n; })) return false;
    int seen = count();
    for (int rounds = 0; rounds < 20; ++rounds) {
      pumpFor(300ms);
      if (count() == seen) return true;
      seen = count();
    }
    return false;
  }

 private:
  const bool hold_;
  mutable std::mutex mutex_;
  int count_ = 0;
  Frame last_;
  Frame previous_;
  std::deque<CapturedImage> held_;
};

std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

constexpr std::uint32_t kRed = 0xFF0000;
constexpr std::uint32_t kGreen = 0x00FF00;
constexpr std::uint32_t kBlue = 0x0000FF;
constexpr std::uint32_t kYellow = 0xFFFF00;

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client_.ok()) << "these tests need an X display in DISPLAY (scripts/with-xvfb.sh)";
    // Park the pointer in the bottom right corner, away from the test windows.
    client_.warpPointer(client_.rootWidth() - 5, client_.rootHeight() - 5);
  }
  void TearDown() override { capture_->stop(); }

  CaptureDisplay wholeScreen() const {
    CaptureDisplay display;
    display.width = client_.rootWidth();
    display.height = client_.rootHeight();
    return display;
  }
  bool start(Recorder& recorder, CaptureSettings settings = {}, const CaptureDisplay* display = nullptr) {
    QString error;
    const bool ok = capture_->start(display ? *display : wholeScreen(), settings, recorder.sink(), &error);
    EXPECT_TRUE(ok) << error.toStdString();
    return ok;
  }

  // Recorders outlive the capture (members are destroyed in reverse order), so a test that ends early
  // never leaves the capture thread calling into a destroyed recorder.
  Recorder& newRecorder(bool hold = false) { return *recorders_.emplace_back(std::make_unique<Recorder>(hold)); }

  test::XTestClient client_;
  std::deque<std::unique_ptr<Recorder>> recorders_;
  std::unique_ptr<ScreenCapture> capture_ = makeX11ScreenCapture();
};

TEST_F(X11CaptureTest, FirstDisplayIsTheScreensRandRMonitor) {
  QString error;
  const auto display = capture_->firstDisplay(&error);
  ASSERT_TRUE(display.has_value()) << error.toStdString();
  EXPECT_EQ(display->name, "screen");
  EXPECT_EQ(display->x, 0);
  EXPECT_EQ(display->y, 0);
  EXPECT_EQ(display->width, 2560);
  EXPECT_EQ(display->height, 1440);
}

TEST_F(X11CaptureTest, FirstImageHasTheDisplaysSizeAndPixels) {
  client_.window(100, 200, 50, 40, kRed);
  client_.window(2500, 1000, 60, 60, kGreen);
  Recorder& recorder = newRecorder();
  const std::int64_t before = nowNs();
  ASSERT_TRUE(start(recorder));
  ASSERT_TRUE(waitUntil([&] { return recorder.count() >= 1; }));
  const Frame frame = recorder.last();
  EXPECT_EQ(frame.width, 2560);
  EXPECT_EQ(frame.height, 1440);
  EXPECT_GE(frame.stride, 2560 * 4);
  EXPECT_EQ(frame.rgb(100, 200), kRed);
  EXPECT_EQ(frame.rgb(149, 239), kRed);
  EXPECT_NE(frame.rgb(150, 240), kRed);
  EXPECT_EQ(frame.rgb(2530, 1030), kGreen);
  EXPECT_GE(frame.timestampNs, before);
  EXPECT_LE(frame.timestampNs, nowNs());
}

TEST_F(X11CaptureTest, IdleScreenDeliversNothingAndEachChangeDeliversOneImage) {
  const xcb_window_t window = client_.window(300, 300, 200, 200, kBlue);
  Recorder& recorder = newRecorder();
  ASSERT_TRUE(start(recorder));
  ASSERT_TRUE(recorder.waitForCountAndQuiet(1));
  const int settled = recorder.count();

  pumpFor(700ms);
  EXPECT_EQ(recorder.count(), settled) << "an unchanged screen delivered images";

  client_.fill(window, 10, 10, 20, 20, kYellow);
  ASSERT_TRUE(recorder.waitForCountAndQuiet(settled + 1));
  EXPECT_EQ(recorder.count(), settled + 1);
  EXPECT_EQ(recorder.last().rgb(315, 315), kYellow);

  client_.fill(window, 100, 100, 20, 20, kRed);
  ASSERT_TRUE(recorder.waitForCountAndQuiet(settled + 2));
  EXPECT_EQ(recorder.count(), settled + 2);
  EXPECT_EQ(recorder.last().rgb(405, 405), kRed);
}

TEST_F(X11CaptureTest, PointerIsDrawnWhereItIsAndItsMovesDeliverImages) {
  const xcb_cursor_t redCursor = client_.solidCursor(16, kRed);
  client_.window(400, 400, 400, 400, kBlue, redCursor);
  client_.warpPointer(500, 500);
  Recorder& recorder = newRecorder();
  ASSERT_TRUE(start(recorder));
  ASSERT_TRUE(recorder.waitForCountAndQuiet(1));
  Frame frame = recorder.last();
  EXPECT_EQ(frame.rgb(500, 500), kRed);  // hot spot at the pointer's position
  EXPECT_EQ(frame.rgb(515, 515), kRed);
  EXPECT_EQ(frame.rgb(516, 516), kBlue);
  EXPECT_EQ(frame.rgb(499, 499), kBlue);

  // A move alone, with nothing drawn on the screen, brings a new image with the pointer in its place.
  const int before = recorder.count();
  client_.warpPointer(600, 650);
  ASSERT_TRUE(recorder.waitForCountAndQuiet(before + 1));
  frame = recorder.last();
  EXPECT_EQ(frame.rgb(605, 655), kRed);
  EXPECT_EQ(frame.rgb(505, 505), kBlue);
}

TEST_F(X11CaptureTest, PointerIsLeftOutWhenNotWanted) {
  const xcb_cursor_t redCursor = client_.solidCursor(16, kRed);
  client_.window(400, 400, 400, 400, kBlue, redCursor);
  client_.warpPointer(500, 500);
  Recorder& recorder = newRecorder();
  CaptureSettings settings;
  settings.drawPointer = false;
  ASSERT_TRUE(start(recorder, settings));
  ASSERT_TRUE(recorder.waitForCountAndQuiet(1));
  EXPECT_EQ(recorder.last().rgb(505, 505), kBlue);
  const int before = recorder.count();
  client_.warpPointer(600, 600);
  pumpFor(400ms);
  EXPECT_EQ(recorder.count(), before) << "a pointer move delivered an image though the pointer is not drawn";
}

// Keeps changing the window's colour from the main thread until `done` returns true or `timeout`
// has passed; returns the last value of `done`.
bool animateUntil(test::XTestClient& client, xcb_window_t window, const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::uint32_t colour = 0x102030;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    colour = (colour + 0x050301) & 0xFFFFFF;
    client.fill(window, 0, 0, 50, 50, colour);
    pumpFor(5ms);
  }
  return true;
}

void animate(test::XTestClient& client, xcb_window_t window, std::chrono::milliseconds duration) {
  animateUntil(client, window, [] { return false; }, duration);
}

TEST_F(X11CaptureTest, BusyScreenIsCapturedAtMostAtTheFrameRate) {
  const xcb_window_t window = client_.window(50, 50, 50, 50, kBlue);
  Recorder& recorder = newRecorder();
  CaptureSettings settings;
  settings.maxFramesPerSecond = 10;
  ASSERT_TRUE(start(recorder, settings));
  ASSERT_TRUE(waitUntil([&] { return recorder.count() >= 1; }));
  const int before = recorder.count();
  const auto started = std::chrono::steady_clock::now();
  animate(client_, window, 1500ms);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const int delivered = recorder.count() - before;
  EXPECT_LE(delivered, static_cast<int>(seconds * 10) + 2);
  EXPECT_GE(delivered, 3) << "a changing screen should keep delivering";
}

TEST_F(X11CaptureTest, AtMostInFlightImagesAreOutAndLateReleaseAfterStopIsSafe) {
  const int tasksBefore = test::threadCount();
  const int fdsBefore = test::openFdCount();
  const int segmentsBefore = test::sharedMemorySegmentsCreatedByThisProcess();

  const xcb_window_t window = client_.window(50, 50, 50, 50, kBlue);
  Recorder& recorder = newRecorder(/*hold=*/true);
  CaptureSettings settings;
  settings.inFlight = 2;
  ASSERT_TRUE(start(recorder, settings));
  ASSERT_TRUE(animateUntil(client_, window, [&] { return recorder.count() >= 2; }));
  animate(client_, window, 500ms);
  EXPECT_EQ(recorder.count(), 2) << "more images went out than may be in flight";

  // Returning one buffer lets exactly one more image out while the screen keeps changing.
  std::deque<CapturedImage> held = recorder.takeHeld();
  ASSERT_EQ(held.size(), 2u);
  held.pop_front();
  ASSERT_TRUE(animateUntil(client_, window, [&] { return recorder.count() >= 3; }));
  animate(client_, window, 500ms);
  EXPECT_EQ(recorder.count(), 3);
  for (auto& image : recorder.takeHeld()) held.push_back(std::move(image));
  ASSERT_EQ(held.size(), 2u);

  client_.fill(window, 0, 0, 50, 50, kYellow);
  capture_->stop();
  // Images still held after stop keep their pixels readable until released.
  for (const CapturedImage& image : held) {
    std::uint64_t sum = 0;
    for (int y = 0; y < image.height; y += 7) {
      for (int x = 0; x < image.stride; ++x) sum += image.pixels[static_cast<std::size_t>(y) * image.stride + x];
    }
    EXPECT_GT(sum, 0u);
  }
  EXPECT_EQ(test::threadCount(), tasksBefore);
  held.clear();
  EXPECT_EQ(test::sharedMemorySegmentsCreatedByThisProcess(), segmentsBefore);
  EXPECT_EQ(test::openFdCount(), fdsBefore);
}

TEST_F(X11CaptureTest, StopLeavesNoThreadSegmentOrConnectionAndCanBeRepeated) {
  const int tasksBefore = test::threadCount();
  const int fdsBefore = test::openFdCount();
  const int segmentsBefore = test::sharedMemorySegmentsCreatedByThisProcess();
  capture_->stop();  // before any start: nothing happens

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    Recorder& recorder = newRecorder();
    ASSERT_TRUE(start(recorder));
    ASSERT_TRUE(waitUntil([&] { return recorder.count() >= 1; }));
    EXPECT_EQ(test::threadCount(), tasksBefore + 1);
    EXPECT_EQ(test::sharedMemorySegmentsCreatedByThisProcess(), segmentsBefore + CaptureSettings{}.inFlight);

    capture_->stop();
    const int afterStop = recorder.count();
    EXPECT_EQ(test::threadCount(), tasksBefore);
    EXPECT_EQ(test::sharedMemorySegmentsCreatedByThisProcess(), segmentsBefore);
    EXPECT_EQ(test::openFdCount(), fdsBefore);  // the X connection and the wake-up fd are closed
    capture_->stop();
    pumpFor(100ms);
    EXPECT_EQ(recorder.count(), afterStop);
  }
}

TEST_F(X11CaptureTest, StartWhileRunningIsRefusedAndStopFromTheImageCallbackEndsDelivery) {
  Recorder& recorder = newRecorder();
  ASSERT_TRUE(start(recorder));
  QString error;
  EXPECT_FALSE(capture_->start(wholeScreen(), {}, [](CapturedImage) {}, &error));
  EXPECT_FALSE(error.isEmpty());
  capture_->stop();

  const int tasksBefore = test::threadCount();
  std::atomic<int> calls{0};
  ASSERT_TRUE(capture_->start(wholeScreen(), {}, [&](CapturedImage) {
    ++calls;
    capture_->stop();
  }, &error)) << error.toStdString();
  ASSERT_TRUE(waitUntil([&] { return calls.load() >= 1; }));
  client_.window(10, 10, 30, 30, kRed);
  pumpFor(300ms);
  EXPECT_EQ(calls.load(), 1);
  capture_->stop();
  EXPECT_EQ(test::threadCount(), tasksBefore);
}

TEST_F(X11CaptureTest, AreaOutsideTheScreenIsRefused) {
  const int segmentsBefore = test::sharedMemorySegmentsCreatedByThisProcess();
  Recorder& recorder = newRecorder();
  QString error;
  CaptureDisplay outside = wholeScreen();
  outside.x = 100;
  EXPECT_FALSE(capture_->start(outside, {}, recorder.sink(), &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(test::sharedMemorySegmentsCreatedByThisProcess(), segmentsBefore);
}

TEST(X11CaptureDisplayTest, UnreachableDisplayIsReportedAsAnError) {
  for (const std::string display : {":4711", ""}) {
    SCOPED_TRACE("DISPLAY=" + display);
    test::ScopedDisplay scoped(display);
    auto capture = makeX11ScreenCapture();
    QString error;
    EXPECT_FALSE(capture->firstDisplay(&error).has_value());
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    EXPECT_FALSE(capture->start(CaptureDisplay{"", 0, 0, 100, 100}, {}, [](CapturedImage) {}, &error));
    EXPECT_FALSE(error.isEmpty());
    capture->stop();
  }
}

// A second monitor made with RandR on a private server (so the shared display is left as it was): the
// first monitor listed is used, and only its area is captured.
TEST(X11CaptureDisplayTest, FirstListedMonitorIsCapturedAlone) {
  test::PrivateXServer server(1600, 900);
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(QProcess::execute("xrandr", {"--display", QString::fromStdString(server.display()), "--setmonitor",
                                         "second", "800/200x450/120+800+0", "none"}),
            0);
  test::ScopedDisplay scoped(server.display());
  test::XTestClient client(server.display());
  ASSERT_TRUE(client.ok());
  client.warpPointer(100, 800);
  client.window(810, 20, 30, 30, kRed);
  const xcb_window_t elsewhere = client.window(100, 100, 100, 100, kBlue);

  Recorder recorder;  // outlives the capture below
  auto capture = makeX11ScreenCapture();
  QString error;
  const auto display = capture->firstDisplay(&error);
  ASSERT_TRUE(display.has_value()) << error.toStdString();
  EXPECT_EQ(display->name, "second");
  EXPECT_EQ(display->x, 800);
  EXPECT_EQ(display->y, 0);
  EXPECT_EQ(display->width, 800);
  EXPECT_EQ(display->height, 450);

  ASSERT_TRUE(capture->start(*display, {}, recorder.sink(), &error)) << error.toStdString();
  ASSERT_TRUE(recorder.waitForCountAndQuiet(1));
  const Frame frame = recorder.last();
  EXPECT_EQ(frame.width, 800);
  EXPECT_EQ(frame.height, 450);
  EXPECT_EQ(frame.rgb(10, 20), kRed);
  EXPECT_EQ(frame.rgb(39, 49), kRed);
  EXPECT_NE(frame.rgb(40, 50), kRed);

  // Changes outside the monitor deliver nothing.
  const int settled = recorder.count();
  client.fill(elsewhere, 0, 0, 50, 50, kYellow);
  client.warpPointer(150, 850);
  pumpFor(400ms);
  EXPECT_EQ(recorder.count(), settled);
  capture->stop();
}

// The pixels of `after` that differ from `before` and lie in none of `after`'s changed rectangles.
int changesOutsideTheReportedRectangles(const Frame& before, const Frame& after) {
  int outside = 0;
  for (int y = 0; y < after.height; ++y) {
    for (int x = 0; x < after.width; ++x) {
      if (before.rgb(x, y) == after.rgb(x, y)) continue;
      const bool reported = std::any_of(after.changed.begin(), after.changed.end(),
                                        [&](const QRect& rect) { return rect.contains(x, y); });
      if (!reported) ++outside;
    }
  }
  return outside;
}

QRect boundsOf(const std::vector<QRect>& rects) {
  QRect bounds;
  for (const QRect& rect : rects) bounds = bounds.united(rect);
  return bounds;
}

// The changed rectangles of each image, in the captured area's coordinates: every pixel that differs
// from the previous image lies in one, and they stay close to what changed (a drawn rectangle, the
// pointer's old and new places), so that a consumer can convert only those.
TEST(X11CaptureDisplayTest, ImagesReportTheirChangedRectanglesInTheAreasCoordinates) {
  test::PrivateXServer server(1200, 700);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(QProcess::execute("xrandr", {"--display", QString::fromStdString(server.display()), "--setmonitor",
                                           "right", "600/150x500/120+500+100", "none"}) == 0);
  test::ScopedDisplay scoped(server.display());
  test::XTestClient client(server.display());
  ASSERT_TRUE(client.ok());
  client.warpPointer(50, 650);  // outside the area
  const xcb_cursor_t redCursor = client.solidCursor(16, kRed);
  const xcb_window_t window = client.window(500, 100, 600, 500, kBlue, redCursor);
  const CaptureDisplay area{"right", 500, 100, 600, 500, false};

  Recorder recorder;  // outlives the capture below
  auto capture = makeX11ScreenCapture();
  QString error;
  ASSERT_TRUE(capture->start(area, {}, recorder.sink(), &error)) << error.toStdString();
  ASSERT_TRUE(recorder.waitForCountAndQuiet(1));
  EXPECT_TRUE(recorder.last().changed.empty()) << "the first image is new everywhere";

  struct Step {
    const char* name;
    std::function<void()> act;
    QRect expectedBounds;  // area coordinates
  };
  constexpr int kSpriteSlack = 32;
  const Step steps[] = {
      // Root 537,219 is area 37,119; odd sizes and positions.
      {"a drawn rectangle", [&] { client.fill(window, 37, 119, 13, 7, kYellow); }, QRect(37, 119, 13, 7)},
      {"a rectangle at the area's corner", [&] { client.fill(window, 590, 493, 10, 7, kGreen); },
       QRect(590, 493, 10, 7)},
      {"the pointer coming in", [&] { client.warpPointer(500 + 300, 100 + 200); }, QRect(300, 200, 16, 16)},
      {"the pointer moving", [&] { client.warpPointer(500 + 331, 100 + 250); }, QRect(300, 200, 47, 66)},
      {"the pointer leaving past the edge", [&] { client.warpPointer(500 + 595, 100 + 30); },
       QRect(331, 30, 269, 236)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const int before = recorder.count();
    step.act();
    client.sync();
    ASSERT_TRUE(recorder.waitForCountAndQuiet(before + 1));
    const Frame after = recorder.last();
    ASSERT_FALSE(after.changed.empty());
    EXPECT_EQ(changesOutsideTheReportedRectangles(recorder.previous(), after), 0);
    // The server's own damage for its pointer sprite may add a little around the pointer.
    const QRect bounds = boundsOf(after.changed);
    EXPECT_TRUE(bounds.contains(step.expectedBounds)) << bounds.x() << "," << bounds.y() << " " << bounds.width() << "x" << bounds.height();
    EXPECT_TRUE(step.expectedBounds.adjusted(-kSpriteSlack, -kSpriteSlack, kSpriteSlack, kSpriteSlack).contains(bounds))
        << bounds.x() << "," << bounds.y() << " " << bounds.width() << "x" << bounds.height();
  }
  capture->stop();
}

// Puts the bands of a capture in bands together into whole images, and lists which bands each image came
// in (first row, row count).
class BandRecorder {
 public:
  std::function<void(CapturedImage)> sink() {
    return [this](CapturedImage band) {
      std::lock_guard lock(mutex_);
      if (band.firstBand) current_.clear();
      if (assembled_.pixels.empty()) {
        assembled_ = Frame{band.width, band.height, band.stride, 0, {}, {}};
        assembled_.pixels.resize(std::size_t(band.stride) * band.height);
      }
      std::copy(band.pixels, band.pixels + std::size_t(band.stride) * band.heldRows(),
                assembled_.pixels.begin() + std::ptrdiff_t(band.heldTop()) * band.stride);
      current_.emplace_back(band.heldTop(), band.heldRows());
      flagsRight_ = flagsRight_ && band.firstBand == (current_.size() == 1);
      if (band.lastBand) images_.push_back(std::exchange(current_, {}));
    };
  }
  std::vector<std::vector<std::pair<int, int>>> images() const {
    std::lock_guard lock(mutex_);
    return images_;
  }
  int count() const { return int(images().size()); }
  Frame assembled() const {
    std::lock_guard lock(mutex_);
    return assembled_;
  }
  bool flagsRight() const {
    std::lock_guard lock(mutex_);
    return flagsRight_;
  }

 private:
  mutable std::mutex mutex_;
  Frame assembled_;
  std::vector<std::pair<int, int>> current_;
  std::vector<std::vector<std::pair<int, int>>> images_;
  bool flagsRight_ = true;
};

// The rows of two images that differ (only the pixels of each row, not the padding after them).
int differingRows(const Frame& a, const Frame& b) {
  int rows = 0;
  for (int y = 0; y < std::min(a.height, b.height); ++y) {
    rows += std::memcmp(&a.pixels[std::size_t(y) * a.stride], &b.pixels[std::size_t(y) * b.stride],
                        std::size_t(a.width) * 4) != 0;
  }
  return rows;
}

// A capture in bands of an area off the screen's corner: the first image in every band, each change in the
// bands that hold it, the pointer drawn across a band's edge, and a whole image when asked for; put
// together, the bands give the image a whole capture gives.
TEST(X11CaptureDisplayTest, ImagesInBandsGiveTheWholeImageAndAChangeOnlyItsBands) {
  test::PrivateXServer server(800, 600);
  ASSERT_TRUE(server.ok());
  test::ScopedDisplay scoped(server.display());
  test::XTestClient client(server.display());
  ASSERT_TRUE(client.ok());
  const xcb_cursor_t redCursor = client.solidCursor(16, kRed);
  const xcb_window_t window = client.window(100, 50, 600, 500, kBlue, redCursor);
  client.fill(window, 0, 0, 600, 250, kGreen);
  client.warpPointer(100 + 200, 50 + 120);  // rows 120-135 of the area: across the edge of the third band
  client.sync();
  const CaptureDisplay area{"part", 100, 50, 600, 500, false};
  const auto wholeCapture = [&] {
    Recorder recorder;
    auto capture = makeX11ScreenCapture();
    QString error;
    EXPECT_TRUE(capture->start(area, {}, recorder.sink(), &error)) << error.toStdString();
    EXPECT_TRUE(recorder.waitForCountAndQuiet(1));
    capture->stop();
    return recorder.last();
  };

  BandRecorder bands;  // outlives the capture below
  auto capture = makeX11ScreenCapture();
  CaptureSettings settings;
  settings.inFlight = 1;
  settings.bandRows = 64;
  settings.bandOverlap = 6;
  QString error;
  ASSERT_TRUE(capture->start(area, settings, bands.sink(), &error)) << error.toStdString();
  ASSERT_TRUE(waitUntil([&] { return bands.count() >= 1; }));
  pumpFor(300ms);
  std::vector<std::pair<int, int>> everyBand;
  for (int own = 0; own < 500; own += 64) everyBand.emplace_back(std::max(0, own - 6), std::min(500, own + 70) - std::max(0, own - 6));
  EXPECT_EQ(bands.images().at(0), everyBand);
  EXPECT_EQ(differingRows(bands.assembled(), wholeCapture()), 0);
  EXPECT_EQ(bands.assembled().rgb(200, 120), kRed);
  EXPECT_EQ(bands.assembled().rgb(215, 135), kRed);

  int before = bands.count();
  // Rows 300-309: the band of rows 256-319, and the two under the pointer, which every image draws anew.
  client.fill(window, 50, 300, 20, 10, kYellow);
  client.sync();
  ASSERT_TRUE(waitUntil([&] { return bands.count() > before; }));
  pumpFor(300ms);
  EXPECT_EQ(bands.images().at(std::size_t(before)), (std::vector<std::pair<int, int>>{{58, 76}, {122, 76}, {250, 76}}));
  EXPECT_EQ(bands.assembled().rgb(55, 305), kYellow);
  EXPECT_EQ(differingRows(bands.assembled(), wholeCapture()), 0);

  before = bands.count();
  capture->sendWholeImageNext();
  ASSERT_TRUE(waitUntil([&] { return bands.count() > before; }));
  EXPECT_EQ(bands.images().at(std::size_t(before)), everyBand);
  EXPECT_TRUE(bands.flagsRight()) << "a band other than an image's first was marked first, or the reverse";
  capture->stop();
}

// Runs xrandr against `display`; true when it succeeded.
bool xrandr(const std::string& display, const QStringList& arguments) {
  return QProcess::execute("xrandr", QStringList{"--display", QString::fromStdString(display)} + arguments) == 0;
}

// Two monitors side by side on a private server, as a laptop with a second screen: the output belongs
// to "left", so Xvfb's automatic whole-screen monitor is not listed.
TEST(X11CaptureDisplayTest, ListsEveryMonitorCapturesTheSecondAndReportsChangesWhileRunning) {
  test::PrivateXServer server(3200, 1080);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(xrandr(server.display(), {"--setmonitor", "left", "1920/500x1080/280+0+0", "screen"}));
  ASSERT_TRUE(xrandr(server.display(), {"--setmonitor", "right", "1280/300x1024/250+1920+0", "none"}));
  test::ScopedDisplay scoped(server.display());
  test::XTestClient client(server.display());
  ASSERT_TRUE(client.ok());
  client.warpPointer(100, 1000);
  client.window(1930, 10, 20, 20, kRed);

  Recorder recorder;  // outlives the capture below
  auto capture = makeX11ScreenCapture();
  QString error;
  const std::vector<CaptureDisplay> displays = capture->displays(&error);
  ASSERT_EQ(displays.size(), 2u) << error.toStdString();
  EXPECT_EQ(displays[0], (CaptureDisplay{"left", 0, 0, 1920, 1080, false}));
  EXPECT_EQ(displays[1], (CaptureDisplay{"right", 1920, 0, 1280, 1024, false}));
  EXPECT_EQ(capture->firstDisplay(&error), displays[0]);
  EXPECT_EQ(capture->pointerOrigin(displays[1]), QPoint(1920, 0)) << "XTest moves on the whole root window";

  int changes = 0;
  capture->onDisplaysChanged = [&] { ++changes; };
  ASSERT_TRUE(capture->start(displays[1], {}, recorder.sink(), &error)) << error.toStdString();
  ASSERT_TRUE(recorder.waitForCountAndQuiet(1));
  const Frame frame = recorder.last();
  EXPECT_EQ(frame.width, 1280);
  EXPECT_EQ(frame.height, 1024);
  EXPECT_EQ(frame.rgb(10, 10), kRed);
  EXPECT_EQ(frame.rgb(29, 29), kRed);
  EXPECT_NE(frame.rgb(30, 30), kRed);
  EXPECT_EQ(changes, 0);

  // A monitor added, then the captured one removed: each is reported on the main thread.
  ASSERT_TRUE(xrandr(server.display(), {"--setmonitor", "third", "640/170x480/130+1920+1024", "none"}));
  ASSERT_TRUE(waitUntil([&] { return changes >= 1; }, 3s)) << "no report of an added monitor";
  EXPECT_EQ(capture->displays(&error).size(), 3u);
  const int afterAdding = changes;
  ASSERT_TRUE(xrandr(server.display(), {"--delmonitor", "right"}));
  ASSERT_TRUE(waitUntil([&] { return changes > afterAdding; }, 3s)) << "no report of a removed monitor";
  const std::vector<CaptureDisplay> remaining = capture->displays(&error);
  ASSERT_EQ(remaining.size(), 2u);
  EXPECT_EQ(remaining[0].name, "left");
  EXPECT_EQ(remaining[1].name, "third");

  // Nothing is reported after stop().
  capture->stop();
  const int stopped = changes;
  ASSERT_TRUE(xrandr(server.display(), {"--delmonitor", "third"}));
  pumpFor(400ms);
  EXPECT_EQ(changes, stopped);
}

TEST(X11CaptureDisplayTest, ServerGoingAwayEndsDeliveryAndStopStillCleansUp) {
  const int tasksBefore = test::threadCount();
  const int segmentsBefore = test::sharedMemorySegmentsCreatedByThisProcess();
  Recorder recorder;
  auto capture = makeX11ScreenCapture();
  {
    test::PrivateXServer server(640, 480);
    ASSERT_TRUE(server.ok());
    test::ScopedDisplay scoped(server.display());
    QString error;
    ASSERT_TRUE(capture->start(CaptureDisplay{"", 0, 0, 640, 480}, {}, recorder.sink(), &error))
        << error.toStdString();
    ASSERT_TRUE(waitUntil([&] { return recorder.count() >= 1; }));
  }  // the server is killed here
  pumpFor(300ms);
  const int delivered = recorder.count();
  capture->stop();
  EXPECT_EQ(recorder.count(), delivered);
  EXPECT_EQ(test::threadCount(), tasksBefore);
  EXPECT_EQ(test::sharedMemorySegmentsCreatedByThisProcess(), segmentsBefore);
}

TEST(X11CaptureDisplayTest, WholeRootWindowWithoutRandR) {
  test::PrivateXServer server(1024, 768, {"-extension", "RANDR"});
  ASSERT_TRUE(server.ok());
  test::ScopedDisplay scoped(server.display());
  auto capture = makeX11ScreenCapture();
  QString error;
  const auto display = capture->firstDisplay(&error);
  ASSERT_TRUE(display.has_value()) << error.toStdString();
  EXPECT_EQ(display->x, 0);
  EXPECT_EQ(display->y, 0);
  EXPECT_EQ(display->width, 1024);
  EXPECT_EQ(display->height, 768);
}

}  // namespace
}  // namespace korventa
