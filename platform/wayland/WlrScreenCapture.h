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
#include "platform/capture/ThreadedScreenCapture.h"

#include <QRect>

#include <memory>
#include <mutex>

namespace korventa {

class WlrScreenCapture final : public ThreadedScreenCapture {
 public:
  WlrScreenCapture();
  ~WlrScreenCapture() override;
  WlrScreenCapture(const WlrScreenCapture&) = delete;
  WlrScreenCapture& operator=(const WlrScreenCapture&) = delete;

  // Every wl_output, in the order the compositor announced them, with its name and logical position and
  // size in the layout (xdg-output); the first is the primary one.
  std::vector<CaptureDisplay> displays(QString* error) override;
  std::optional<CaptureDisplay> firstDisplay(QString* error) override;
  // The area's offset from the layout's top-left corner (as of the last displays()): the input poster's
  // pointer moves over the whole layout.
  QPoint pointerOrigin(const CaptureDisplay& area) const override;
  // start() captures the output named like `display`, at the output's pixel size. An area named "all" (every
  // display side by side) or not named is composed at its logical size from a copy of each output within
  // it, placed at its layout position; what no output covers is black. The first output when neither a
  // name nor an area is given; any other name is a display that is gone (an error). Images are BGRx.
  // onDisplaysChanged follows outputs that come, go or change.

  class Loop;

 private:
  std::unique_ptr<CaptureLoop> makeLoop() override;

  mutable std::mutex layoutMutex_;
  QRect layoutBox_;
};

std::unique_ptr<ScreenCapture> makeWlrScreenCapture();

}  // namespace korventa
