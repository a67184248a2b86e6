#pragma once
// Screen capture on wlroots compositors (sway and others) through zwlr_screencopy_manager_v1 into shared
// memory: the compositor copies an output into a small pool of wl_shm buffers of ours. After the first
// image each copy is a copy_with_damage, which the compositor answers only once something on the output
// changed, so a still screen costs nothing. The pointer is composited in by the compositor
// (overlay_cursor). Works without a GPU (the wlroots portal needs DMA-BUF and does not).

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
