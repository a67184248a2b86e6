#pragma once
// A screen capture whose images come from a CaptureLoop on a thread of its own (the X11 and the wlroots
// captures): one loop at a time, made by the backend for each start(); stop() joins its thread.

#include "platform/ScreenCapture.h"
#include "platform/capture/CaptureLoop.h"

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
  std::unique_ptr<CaptureLoop> loop_;
  std::shared_ptr<bool> alive_;  // reset by stop(): queued layout reports are dropped
};

}  // namespace korventa
