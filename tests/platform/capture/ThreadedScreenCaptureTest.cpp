// ThreadedScreenCapture on a loop of the test's own (no display server): a stop asked from inside onImage
// at the moment the owner stops too, round after round, ends each loop once; a layout report still on its
// way when onImage stops the capture is dropped, and the next start() finishes the stopped loop.
// Run under ThreadSanitizer, the first shows whether the two stops touch the capture's state unguarded.
#include "platform/capture/ThreadedScreenCapture.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>

namespace korventa {
namespace {

struct Probe {
  std::atomic<int> images{0};
  std::atomic<int> runsEnded{0};
  std::atomic<int> releases{0};
  bool reportLayout = false;  // each run reports a layout change before its image
};

// One image as soon as it runs, then waits until asked to stop.
class OneImageLoop final : public CaptureLoop {
 public:
  explicit OneImageLoop(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  ~OneImageLoop() override { close(); }

  bool open(const CaptureDisplay&, const CaptureSettings&, std::function<void(CapturedImage)> onImage,
            QString* error) override {
    onImage_ = std::move(onImage);
    return openWaker(error);
  }

 protected:
  void run() override {
    if (probe_->reportLayout) reportLayoutChange();
    onImage_(CapturedImage{});
    ++probe_->images;
    while (!stopRequested()) {
      pollfd fd{waker()->fd(), POLLIN, -1};
      poll(&fd, 1, -1);
      waker()->drain();
    }
    ++probe_->runsEnded;
  }
  void release() override { ++probe_->releases; }

 private:
  std::shared_ptr<Probe> probe_;
  std::function<void(CapturedImage)> onImage_;
};

class LoopCapture final : public ThreadedScreenCapture {
 public:
  explicit LoopCapture(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  std::optional<CaptureDisplay> firstDisplay(QString*) override { return display(); }
  static CaptureDisplay display() { return {QStringLiteral("test"), 0, 0, 64, 48, true}; }

 protected:
  std::unique_ptr<CaptureLoop> makeLoop() override { return std::make_unique<OneImageLoop>(probe_); }

 private:
  std::shared_ptr<Probe> probe_;
};

void waitFor(const std::atomic<int>& counter, int value) {
  while (counter.load() < value) std::this_thread::yield();
}

// Runs what was posted to the main queue.
void runPosted() { QCoreApplication::sendPostedEvents(); }

TEST(ThreadedScreenCapture, AStopFromTheImageCallbackAndTheOwnersStopAtOnceEndTheLoopOnce) {
  auto probe = std::make_shared<Probe>();
  LoopCapture capture(probe);
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> inCallback{0};
    QString error;
    ASSERT_TRUE(capture.start(LoopCapture::display(), {}, [&](CapturedImage) {
      ++inCallback;
      capture.stop();
    }, &error)) << error.toStdString();
    waitFor(inCallback, 1);
    capture.stop();  // while the capture thread is inside its own stop()
    ASSERT_EQ(probe->releases.load(), round + 1);
    ASSERT_EQ(probe->runsEnded.load(), round + 1);
  }
  EXPECT_EQ(probe->images.load(), kRounds);
}

TEST(ThreadedScreenCapture, ALayoutReportOnItsWayWhenTheImageCallbackStopsIsDropped) {
  auto probe = std::make_shared<Probe>();
  probe->reportLayout = true;
  LoopCapture capture(probe);
  int reports = 0;
  capture.onDisplaysChanged = [&] { ++reports; };
  QString error;

  // Running: the report reaches the main thread.
  ASSERT_TRUE(capture.start(LoopCapture::display(), {}, [](CapturedImage) {}, &error));
  waitFor(probe->images, 1);
  runPosted();
  EXPECT_EQ(reports, 1);
  capture.stop();

  // Stopped from inside onImage right after the report was posted: it is dropped.
  ASSERT_TRUE(capture.start(LoopCapture::display(), {}, [&](CapturedImage) { capture.stop(); }, &error));
  waitFor(probe->runsEnded, 2);
  runPosted();
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(probe->releases.load(), 1) << "the owner finishes the stop";

  // The next start() from outside finishes the stopped loop and runs a new one.
  ASSERT_TRUE(capture.start(LoopCapture::display(), {}, [](CapturedImage) {}, &error)) << error.toStdString();
  EXPECT_EQ(probe->releases.load(), 2);
  waitFor(probe->images, 3);
  runPosted();
  EXPECT_EQ(reports, 2);
  capture.stop();
  runPosted();
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(probe->releases.load(), 3);
}

}  // namespace
}  // namespace korventa
