#pragma once
// Carries out input events on a wlroots compositor (sway and others) through a virtual pointer
// (zwlr_virtual_pointer_v1) and a virtual keyboard (zwp_virtual_keyboard_v1) on the compositor named by
// WAYLAND_DISPLAY. The mapping of pointer, buttons, wheel and named keys is in WlrInputMapping.h, the
// keymap in WlrKeymap.h.
//
// - The pointer is bound to no output, so absolute positions are relative to the top-left corner of the
//   bounding box of all outputs (the layout), clamped to it; the capture's pointerOrigin() gives the
//   shared area's place in it. The layout follows outputs that come, go or change. A button event moves
//   the pointer first only when it is somewhere else; a move always sends a motion.
// - Keys: named keys with Super/Alt/Control/Shift held around them (modifier key presses plus the
//   modifier state, which the compositor takes only from the virtual keyboard's own requests), and
//   typed characters through the uploaded keymap, whatever layout the person's own keyboard has. A
//   character outside the fixed US part binds a slot and uploads the changed keymap before its key.
// - Settle: events wait until `deviceSettle` has passed since the devices were made, each key event
//   until `keySpacing` has passed since the previous one, and a key after a keymap upload until
//   `keymapSettle` has passed since the upload; the poster sleeps only when events would come faster.
//   Measured on headless sway 1.7 with a Qt 6.4 window (tests/wlroots/WlrKeySpacingBench, 8 texts of
//   35 characters with 12 keymap uploads each, a fresh poster per text): while the person's keyboard
//   is present, every text arrived whole with no spacing at all (also with 1, 2, 5 ms spacing or 5 ms
//   settle). When the virtual keyboard is the seat's only keyboard, the first 1-3 characters of 3 of 8
//   texts were lost: the client binds the seat's new keyboard only after the compositor announced it.
//   Spacing keys 5 ms apart did not help (1 of 8 lost its first character); waiting 50, 100 or 200 ms
//   after making the devices did (8 of 8). Long runs of new characters are another matter: 130 distinct
//   CJK characters typed twice (260 keymap uploads, the keymap growing to all 116 slots) lost or
//   repeated characters with 0 ms settle after an upload (0 of 2 texts whole), 10 ms (0 of 2) and
//   20 ms (1 of 2); with 40 ms both arrived whole (and 4 of 4 more in the integration test). Presumably
//   the window falls behind compiling ever larger keymaps and events to it get dropped (a lost release
//   would repeat a key, as seen). So the defaults: no key spacing; 40 ms after a keymap upload (paid
//   only by a character the keymap does not have yet: ASCII and repeated characters cost nothing);
//   100 ms device settle (twice what sufficed; only events in a poster's first 100 ms wait).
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
    std::chrono::milliseconds keymapSettle{40};
    // Events wait until this has passed since the devices were made: clients bind a seat's new
    // pointer or keyboard only after the compositor announced it, and drop what comes before.
    std::chrono::milliseconds deviceSettle{100};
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

  // The logical size of the layout the pointer moves in: the bounding box of every output (empty when
  // not open).
  QSize layoutSize() const;

  // How many keymaps have been uploaded (the first included).
  int keymapUploads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korventa
