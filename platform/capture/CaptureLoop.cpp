/*
 * Runs a capture on its own thread and ends it in order: stop flag, wake, join, then release(),
 * which run() can no longer race.
 */
#include "platform/capture/CaptureLoop.h"

#include <pthread.h>

namespace korventa {

CaptureLoop::~CaptureLoop() = default;

bool CaptureLoop::openWaker(QString* error) {
  auto waker = std::make_shared<CaptureWaker>();
  if (!waker->open(error)) return false;
  waker_ = std::move(waker);
  return true;
}

void CaptureLoop::launch() {
  thread_ = std::thread([this] {
    captureThread_ = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), "screen-capture");
    run();
  });
}

void CaptureLoop::requestStop() {
  // Set before the wake, so that the woken thread finds it true.
  stopRequested_ = true;
  if (waker_) waker_->wake();
}

void CaptureLoop::close() {
  if (closed_) return;
  requestStop();
  // A thread cannot join itself; closed_ stays false.
  if (onCaptureThread()) return;  // asked from inside onImage: the next close() from outside joins
  if (thread_.joinable()) thread_.join();
  closed_ = true;
  release();
  onLayoutChange_ = nullptr;
}

}  // namespace korventa
