#pragma once
// Screen capture on wlroots compositors (sway and others) through zwlr_screencopy_manager_v1 into shared
// memory: the compositor copies an output into a small pool of wl_shm buffers of ours (`inFlight` + 1:
// the last image's buffer is kept out of the copies). After the first image each copy is a
// copy_with_damage, which the compositor answers once something on the output was redrawn; the damaged
// area is then compared with the last image and an image goes out only if it differs (sway 1.7 with the
// pixman renderer reports the whole output damaged on every copy, so a still screen is copied at the
// frame rate but sends nothing). The pointer is composited in by the compositor (overlay_cursor).
// Works without a GPU (the wlroots portal needs DMA-BUF and does not).

#include "platform/ScreenCapture.h"

#include <memory>

namespace korventa {

class WlrScreenCapture final : public ScreenCapture {
 public:
  WlrScreenCapture();
  ~WlrScreenCapture() override;
  WlrScreenCapture(const WlrScreenCapture&) = delete;
  WlrScreenCapture& operator=(const WlrScreenCapture&) = delete;

  // The first wl_output the compositor announces, with its name and logical position and size.
  std::optional<CaptureDisplay> firstDisplay(QString* error) override;
  // Captures the output named like `display` (the first one when none is). Images come at the
  // output's pixel size, BGRx.
  bool start(const CaptureDisplay& display, const CaptureSettings& settings,
             std::function<void(CapturedImage)> onImage, QString* error) override;
  void stop() override;

 private:
  class Session;
  std::unique_ptr<Session> session_;
};

std::unique_ptr<ScreenCapture> makeWlrScreenCapture();

}  // namespace korventa
