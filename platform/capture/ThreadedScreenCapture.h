#pragma once
// A screen capture whose images come from a CaptureLoop on a thread of its own (the X11 and the wlroots
// captures): one loop at a time, made by the backend for each start(); stop() joins its thread.
//
// Threads: start(), stop() and the destructor run on the owner's thread; stop() may also be called from
// inside onImage on the capture thread. There it only marks: it asks the loop to end and drops the layout
// reports still on their way, but neither joins nor lets go of the loop; the owner's next stop() or
// start() does that once the thread has ended. So the loop and its liveness token are replaced only on
// the owner's thread, and the loop is in place before its thread runs.

#include "platform/ScreenCapture.h"
#include "platform/capture/CaptureLoop.h"

#include <atomic>
#include <memory>

namespace korventa {

class ThreadedScreenCapture : public ScreenCapture {
 public:
  ~ThreadedScreenCapture() override;

  // Opens a new loop and starts its thread; its layout reports reach onDisplaysChanged on the main thread
  // until stop(). Fails while a capture runs.
  bool start(const CaptureDisplay& display, const CaptureSettings& settings,
             std::function<void(CapturedImage)> onImage, QString* error) final;
  // From inside onImage only asks the thread to end; it is joined and its resources released by the next
  // stop() or start() from outside, or by the destructor.
  void stop() final;

 protected:
  ThreadedScreenCapture() = default;
  virtual std::unique_ptr<CaptureLoop> makeLoop() = 0;
  // The running loop; nullptr when none runs or it is stopping.
  CaptureLoop* runningLoop() const;

 private:
  void finishLoop();

  std::unique_ptr<CaptureLoop> loop_;
  // Set false by stop() on either thread (queued layout reports are then dropped); replaced only on the
  // owner's thread.
  std::shared_ptr<std::atomic<bool>> live_;
};

}  // namespace korventa
