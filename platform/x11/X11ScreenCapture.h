#pragma once
// Screen capture on X11: RandR lists the displays (monitors) and tells when they change, MIT-SHM copies the screen into a small pool of
// shared segments, DAMAGE tells when the screen changed, XFIXES supplies the pointer's image (which a
// grab never contains) and tells when it changes.

#include "platform/ScreenCapture.h"
#include "platform/capture/ThreadedScreenCapture.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace korventa {

// The pointer's image as the X server hands it out: premultiplied ARGB, one 32-bit word per pixel,
// row after row; (xhot, yhot) is the spot that sits on the pointer's position.
struct PointerImage {
  int width = 0;
  int height = 0;
  int xhot = 0;
  int yhot = 0;
  std::vector<std::uint32_t> argb;
};

// Draws `pointer` into a BGRx image with its hot spot at (x, y) (image coordinates), blending by the
// pointer's alpha and clipping at the image's edges. The image's fourth byte is left as it is.
void drawPointer(std::uint8_t* pixels, int width, int height, int stride, const PointerImage& pointer,
                 int x, int y);

class X11ScreenCapture final : public ThreadedScreenCapture {
 public:
  X11ScreenCapture();
  ~X11ScreenCapture() override;
  X11ScreenCapture(const X11ScreenCapture&) = delete;
  X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

  std::optional<CaptureDisplay> firstDisplay(QString* error) override;
  // The RandR monitors with an area (1.5 or later), else the whole root window as one display.
  std::vector<CaptureDisplay> displays(QString* error) override;
  QPoint pointerOrigin(const CaptureDisplay& area) const override;
  void sendWholeImageNext() override;

 private:
  class Loop;
  std::unique_ptr<CaptureLoop> makeLoop() override;
};

std::unique_ptr<ScreenCapture> makeX11ScreenCapture();

}  // namespace korventa
