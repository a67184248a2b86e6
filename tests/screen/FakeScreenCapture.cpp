/*
 * Stands in for a real screen capture in tests: it reports configurable displays and errors, and
 * hands out synthetic images either from a timer thread or whenever a test calls deliver(). Calls
 * and state are noted in a Record shared with the test, which can outlive the capture. mutex_
 * guards the callback and frame number, while the pool has its own mutex because images can be
 * released after the capture is gone.
 */
#include "tests/screen/FakeScreenCapture.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace korventa::test {

FakeScreenCapture::FakeScreenCapture(std::shared_ptr<Record> record, int width, int height)
    : record_(std::move(record)), width_(width), height_(height) {}

FakeScreenCapture::~FakeScreenCapture() { stop(); }

// A set displayError wins over noDisplay, which returns nothing and leaves the error text alone.
// The query is counted in both cases.
std::optional<CaptureDisplay> FakeScreenCapture::firstDisplay(QString* error) {
  ++record_->displayQueries;
  if (!displayError.isEmpty()) {
    if (error) *error = displayError;
    return std::nullopt;
  }
  if (noDisplay) return std::nullopt;
  if (!displayList.empty()) return displayList.front();
  return CaptureDisplay{QStringLiteral("fake"), 0, 0, width_, height_};
}

// With displays at (100, 50) and (2020, 0) the layout corner is (100, 0), so the area at (2020, 0)
// gets the origin (1920, 0). Without originAtLayoutCorner the area's own position is returned.
QPoint FakeScreenCapture::pointerOrigin(const CaptureDisplay& area) const {
  QPoint corner;
  if (originAtLayoutCorner && !displayList.empty()) {
    corner = QPoint(displayList.front().x, displayList.front().y);
    for (const CaptureDisplay& display : displayList) corner = QPoint(std::min(corner.x(), display.x), std::min(corner.y(), display.y));
  }
  return QPoint(area.x, area.y) - corner;
}

std::vector<CaptureDisplay> FakeScreenCapture::displays(QString* error) {
  if (displayList.empty()) return ScreenCapture::displays(error);
  ++record_->displayQueries;
  return displayList;
}

bool FakeScreenCapture::start(const CaptureDisplay& area, const CaptureSettings& settings,
                              std::function<void(CapturedImage)> onImage, QString* error) {
  // Counted before the error check, so a failed start shows in starts and area but leaves running
  // and the settings untouched.
  ++record_->starts;
  record_->area = area;
  if (!startError.isEmpty()) {
    if (error) *error = startError;
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    onImage_ = std::move(onImage);
  }
  record_->settings = settings;
  record_->running = true;
  if (framesPerSecond > 0) {
    // Reset before the thread exists, or a start after stop() would end its loop at once.
    stopThread_ = false;
    thread_ = std::thread([this] {
      const auto interval = std::chrono::microseconds(1'000'000 / framesPerSecond);
      auto next = std::chrono::steady_clock::now();
      while (!stopThread_) {
        if (!paused) deliver();
        // Advancing a fixed schedule keeps the time spent in deliver() from adding up. At 30
        // frames per second the interval is 33333 microseconds.
        next += interval;
        std::this_thread::sleep_until(next);
      }
    });
  }
  return true;
}

void FakeScreenCapture::stop() {
  // The thread is joined before mutex_ is taken, because deliver() needs that mutex and would
  // otherwise block the join forever.
  if (thread_.joinable()) {
    stopThread_ = true;
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  // Counts only a stop that ends a running capture, so the destructor adds nothing after an
  // explicit stop().
  if (record_->running) ++record_->stops;
  record_->running = false;
  onImage_ = nullptr;
}

bool FakeScreenCapture::deliver() {
  std::function<void(CapturedImage)> onImage;
  int number = 0;
  {
    std::lock_guard lock(mutex_);
    // Refuses while the consumer holds inFlight images. A refused delivery uses up no frame
    // number, so the block resumes where it left off.
    if (!onImage_ || record_->buffersOut >= record_->settings.inFlight) return false;
    onImage = onImage_;
    number = frameNumber_++;
  }
  // Called on a copy and without the lock, so a callback may call deliver() again without
  // deadlocking.
  onImage(makeImage(number));
  return true;
}

// A grey screen with a bright block that moves with every image, drawn into a small pool of buffers
// (inFlight + 1) that are used again once the consumer lets them go.
CapturedImage FakeScreenCapture::makeImage(int frameNumber) {
  const int stride = width_ * 4;
  const std::size_t bytes = std::size_t(stride) * height_;
  Buffer* buffer = nullptr;
  {
    std::lock_guard lock(pool_->mutex);
    for (auto& candidate : pool_->buffers) {
      if (!candidate->busy) buffer = candidate.get();
    }
    if (!buffer) {
      pool_->buffers.push_back(std::make_unique<Buffer>());
      buffer = pool_->buffers.back().get();
      buffer->pixels.reset(new std::uint8_t[bytes]);
      std::memset(buffer->pixels.get(), 0x60, bytes);
    }
    buffer->busy = true;
  }
  const int block = height_ / 6;
  auto paint = [&](int left, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    for (int y = height_ / 3; y < height_ / 3 + block; ++y) {
      std::uint8_t* row = buffer->pixels.get() + std::size_t(y) * stride + std::size_t(left) * 4;
      for (int x = 0; x < block; ++x) {
        row[x * 4 + 0] = b;
        row[x * 4 + 1] = g;
        row[x * 4 + 2] = r;
      }
    }
  };
  // A reused buffer still shows its previous block, so just that square is painted grey again
  // instead of the whole picture.
  if (buffer->blockLeft >= 0) paint(buffer->blockLeft, 0x60, 0x60, 0x60);
  // For 640x480 the block is 80 wide and the left edge wraps at 560: frame 34 puts it at 544 and
  // frame 35 back at 0. The block therefore never crosses the right edge.
  buffer->blockLeft = (frameNumber * 16) % (width_ - block);
  paint(buffer->blockLeft, 0x20, 0xe0, 0xf0);

  ++record_->buffersOut;
  CapturedImage image;
  image.pixels = buffer->pixels.get();
  image.width = width_;
  image.height = height_;
  image.stride = stride;
  image.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  std::shared_ptr<Record> record = record_;
  // The pool outlives the capture while images are out.
  image.keepAlive = std::shared_ptr<const void>(buffer->pixels.get(), [pool = pool_, buffer, record](const void*) {
    // Runs on whichever thread drops the last reference. It frees no pixels but marks the buffer
    // for reuse and lowers the count that deliver() checks.
    std::lock_guard lock(pool->mutex);
    buffer->busy = false;
    --record->buffersOut;
  });
  return image;
}

}  // namespace korventa::test
