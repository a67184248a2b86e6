#pragma once
// A screen capture for tests: a display of a chosen size, images produced on demand (deliver()) or by
// a thread at a steady rate with moving content, from a pool of buffers that the consumer hands back by
// releasing keepAlive. Records what it was asked to do.

#include "platform/ScreenCapture.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korventa::test {

class FakeScreenCapture : public ScreenCapture {
 public:
  struct Record {
    std::atomic<int> displayQueries{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> buffersOut{0};  // images whose keepAlive is still held
    std::atomic<bool> running{false};
    std::atomic<int> wholeImageRequests{0};
    CaptureSettings settings;
    CaptureDisplay area;  // what the last start() was asked to capture (main thread)
  };

  explicit FakeScreenCapture(std::shared_ptr<Record> record, int width = 2560, int height = 1440);
  ~FakeScreenCapture() override;

  // What firstDisplay() and start() answer.
  QString displayError;  // non-empty: firstDisplay() fails with it
  bool noDisplay = false;  // firstDisplay() gives nothing and no error
  QString startError;      // non-empty: start() fails with it
  int framesPerSecond = 0;  // > 0: a thread delivers images at this rate while running
  std::atomic<bool> paused{false};  // the thread delivers nothing while set (a still screen)
  // Non-empty: what displays() lists (and firstDisplay() its first), instead of one display of the
  // constructor's size. Positions are global, as on X11: pointerOrigin() is the area's corner.
  std::vector<CaptureDisplay> displayList;
  // Set: the poster's coordinates begin at the corner of the displays' bounding box (as on wlroots), so
  // pointerOrigin() is the area's offset from it.
  bool originAtLayoutCorner = false;

  std::optional<CaptureDisplay> firstDisplay(QString* error) override;
  std::vector<CaptureDisplay> displays(QString* error) override;
  QPoint pointerOrigin(const CaptureDisplay& area) const override;
  bool start(const CaptureDisplay& display, const CaptureSettings& settings,
             std::function<void(CapturedImage)> onImage, QString* error) override;
  void stop() override;
  void sendWholeImageNext() override { ++record_->wholeImageRequests; }

  // Delivers one image now, on the calling thread, if running. Returns whether it did.
  bool deliver();

 private:
  CapturedImage makeImage(int frameNumber);

  std::shared_ptr<Record> record_;
  int width_;
  int height_;
  std::mutex mutex_;
  std::function<void(CapturedImage)> onImage_;
  std::thread thread_;
  std::atomic<bool> stopThread_{false};
  int frameNumber_ = 0;

  struct Buffer {
    std::unique_ptr<std::uint8_t[]> pixels;
    bool busy = false;
    int blockLeft = -1;
  };
  struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<Buffer>> buffers;
  };
  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
};

}  // namespace korventa::test
