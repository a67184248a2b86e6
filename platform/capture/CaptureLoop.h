#pragma once
// One running capture of a display: opened on the caller's thread, then run on a thread of its own
// ("screen-capture") until asked to stop. Holds the thread, the stop request and the waker that ends a
// wait in poll(); a backend's capture derives from it and supplies open(), run() and release().

#include "platform/ScreenCapture.h"
#include "platform/capture/CaptureWaker.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace korventa {

class CaptureLoop {
 public:
  virtual ~CaptureLoop();
  CaptureLoop(const CaptureLoop&) = delete;
  CaptureLoop& operator=(const CaptureLoop&) = delete;

  // Connects to the display server and makes the buffers; false with `error` set when it cannot.
  virtual bool open(const CaptureDisplay& display, const CaptureSettings& settings,
                    std::function<void(CapturedImage)> onImage, QString* error) = 0;
  // Called on the capture thread when the displays may have changed.
  void setOnLayoutChange(std::function<void()> onLayoutChange) { onLayoutChange_ = std::move(onLayoutChange); }
  void launch();
  // Ends the thread and releases the backend's resources. Asked from the capture thread itself (from
  // inside onImage) it only asks the thread to end: the next close() from outside joins it. A derived
  // class calls it in its destructor.
  void close();
  // The capture thread knows itself from its first step on (the owner may still be storing thread_).
  bool onCaptureThread() const { return captureThread_.load() == std::this_thread::get_id(); }
  bool stopRequested() const { return stopRequested_.load(); }
  void requestStop();

 protected:
  CaptureLoop() = default;
  // Makes the waker; open() calls it before anything that may hand out images.
  bool openWaker(QString* error);
  const std::shared_ptr<CaptureWaker>& waker() const { return waker_; }
  void reportLayoutChange() const {
    if (onLayoutChange_) onLayoutChange_();
  }

  // The capture thread's body: returns once stopRequested() or when the display server is gone.
  virtual void run() = 0;
  // After the thread has ended: the display connection and the buffers (images still out keep theirs).
  virtual void release() = 0;

 private:
  std::function<void()> onLayoutChange_;
  std::shared_ptr<CaptureWaker> waker_;
  std::atomic<bool> stopRequested_{false};
  std::thread thread_;  // the owner's thread only
  std::atomic<std::thread::id> captureThread_{};
  bool closed_ = false;
};

}  // namespace korventa
