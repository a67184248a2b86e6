#include "platform/capture/ThreadedScreenCapture.h"

#include <utility>

namespace korventa {

ThreadedScreenCapture::~ThreadedScreenCapture() { stop(); }

bool ThreadedScreenCapture::start(const CaptureDisplay& display, const CaptureSettings& settings,
                                  std::function<void(CapturedImage)> onImage, QString* error) {
  // A stop asked from inside onImage is finished here.
  if (loop_ && loop_->stopRequested() && !loop_->onCaptureThread()) loop_.reset();
  if (loop_) {
    if (error) *error = QStringLiteral("Die Aufnahme läuft bereits");
    return false;
  }
  std::unique_ptr<CaptureLoop> loop = makeLoop();
  if (!loop->open(display, settings, std::move(onImage), error)) return false;
  // Layout reports cross to the main thread and die with this capture.
  alive_ = std::make_shared<bool>(true);
  loop->setOnLayoutChange(displaysChangedRelay(alive_));
  loop->launch();
  loop_ = std::move(loop);
  return true;
}

void ThreadedScreenCapture::stop() {
  alive_.reset();
  if (!loop_) return;
  if (loop_->onCaptureThread()) {
    loop_->requestStop();
    return;
  }
  loop_->close();
  loop_.reset();
}

CaptureLoop* ThreadedScreenCapture::runningLoop() const {
  return loop_ && !loop_->stopRequested() ? loop_.get() : nullptr;
}

}  // namespace korventa
