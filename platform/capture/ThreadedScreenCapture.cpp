#include "platform/capture/ThreadedScreenCapture.h"

#include <atomic>
#include <utility>

namespace korventa {

ThreadedScreenCapture::~ThreadedScreenCapture() { stop(); }

bool ThreadedScreenCapture::start(const CaptureDisplay& display, const CaptureSettings& settings,
                                  std::function<void(CapturedImage)> onImage, QString* error) {
  // A stop asked from inside onImage is finished here.
  if (loop_ && loop_->stopRequested() && !loop_->onCaptureThread()) finishLoop();
  if (loop_) {
    if (error) *error = QStringLiteral("Die Aufnahme läuft bereits");
    return false;
  }
  std::unique_ptr<CaptureLoop> loop = makeLoop();
  if (!loop->open(display, settings, std::move(onImage), error)) return false;
  // Layout reports cross to the main thread and die with this capture.
  live_ = std::make_shared<std::atomic<bool>>(true);
  loop->setOnLayoutChange(displaysChangedRelay(live_));
  loop_ = std::move(loop);  // before its thread runs: a stop from inside onImage finds it
  loop_->launch();
  return true;
}

void ThreadedScreenCapture::stop() {
  if (live_) live_->store(false);  // from here on queued layout reports are dropped
  if (!loop_) return;
  if (loop_->onCaptureThread()) {
    loop_->requestStop();  // the owner's next stop() or start() finishes it
    return;
  }
  finishLoop();
}

// The owner's thread: the loop's thread has ended before the loop and its token are let go, so a stop
// from inside onImage never meets them half replaced.
void ThreadedScreenCapture::finishLoop() {
  loop_->close();
  loop_.reset();
  live_.reset();
}

CaptureLoop* ThreadedScreenCapture::runningLoop() const {
  return loop_ && !loop_->stopRequested() ? loop_.get() : nullptr;
}

}  // namespace korventa
