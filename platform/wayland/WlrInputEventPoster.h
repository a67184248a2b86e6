#pragma once
// Carries out input events on a wlroots compositor (sway and others) through a virtual pointer
// (zwlr_virtual_pointer_v1) and a virtual keyboard (zwp_virtual_keyboard_v1) on the compositor named by
// WAYLAND_DISPLAY. The mapping of pointer, buttons, wheel and named keys is in WlrInputMapping.h, the
// keymap in WlrKeymap.h.
//
// - The pointer is bound to the first output (manager version 2), so absolute positions are the shared
//   display's own coordinates, clamped to it. A button event moves the pointer first only when it is
//   somewhere else; a move always sends a motion.
// - Keys: named keys with Super/Alt/Control/Shift held around them (modifier key presses plus the
//   modifier state, which the compositor takes only from the virtual keyboard's own requests), and
//   typed characters through the uploaded keymap, whatever layout the person's own keyboard has. A
//   character outside the fixed US part binds a slot and uploads the changed keymap before its key.
// - Spacing: each key event waits until `keySpacing` has passed since the previous one and a key after
//   a keymap upload until `keymapSettle` has passed since the upload; the poster sleeps only when events
//   would come faster. The defaults come from tests/wlroots/WlrKeySpacingBench (figures in the README).
//
// One Wayland connection is kept for the poster's life; held keys and buttons are released when it is
// destroyed. Main thread only.

#include "platform/InputEventPoster.h"

#include <QSize>

#include <chrono>
#include <memory>

namespace korventa {

class WlrInputEventPoster : public InputEventPoster {
 public:
  struct Options {
    int pixelsPerWheelStep = 100;
    int maxWheelStepsPerEvent = 50;
    std::chrono::milliseconds keySpacing{0};
    std::chrono::milliseconds keymapSettle{0};
  };

  WlrInputEventPoster();
  explicit WlrInputEventPoster(Options options);
  ~WlrInputEventPoster() override;
  WlrInputEventPoster(const WlrInputEventPoster&) = delete;
  WlrInputEventPoster& operator=(const WlrInputEventPoster&) = delete;

  // True when the compositor answered and offers both virtual devices and a seat; otherwise every
  // event is skipped.
  bool isOpen() const;

  void post(const InputEvent& event) override;

  // The logical size of the output the pointer is bound to (empty when not open).
  QSize outputSize() const;

  // How many keymaps have been uploaded (the first included).
  int keymapUploads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korventa
