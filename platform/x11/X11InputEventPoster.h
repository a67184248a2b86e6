#pragma once
// Carries out input events on an X display with the XTEST extension: pointer motion and buttons,
// wheel buttons for pixel scrolling, key presses with held modifiers, and typed characters.
//
// Mapping of the events:
// - Mouse events move the pointer to the event's position on the root window (rounded to whole
//   pixels), then press or release button 1 (left) or 3 (right). A dragged move is a motion while
//   button 1 is held. X has no click count: clients recognise a double click by its timing, and the
//   four events of a double click arrive at once.
// - Scrolling: XTEST has no pixel scroll axis, so pixels become wheel clicks, one per
//   `pixelsPerWheelStep`: 100 px. Browsers report about 100-120 px per notch of a mouse wheel, so
//   every notch a supporter turns makes at least one click here.
//   Positive wheel1 (towards the top) is button 4, negative button 5; positive wheel2 (towards the
//   left) is button 6, negative button 7. What does not make a whole step is carried into the next
//   event of the same direction, so small trackpad deltas add up; a change of direction drops it.
//   At most `maxWheelStepsPerEvent` clicks are made for one event; beyond that the amount is dropped.
// - Key presses: the desktop key code is looked up as an X keysym (Return, BackSpace, Escape, Tab,
//   space, arrows, Delete, Home, End, letters, digits); the modifiers in the mask are held by
//   pressing their keys before the key and releasing them after it (command = Super_L,
//   option = Alt_L, control = Control_L, shift = Shift_L).
// - Typed text: the event's UTF-16 units give one Unicode scalar. If the current keymap has it on a
//   key's first or shifted level (first group), that key is pressed, with Shift_L for the shifted
//   level. Otherwise a spare keycode (one without symbols when the poster opened) is bound to the
//   character's keysym, a cased letter together with its other case on the shifted level. Bindings
//   stay while they are used, so a repeated character needs no new binding; the spare keycodes are
//   taken least recently used first; all are given back their empty mapping once the poster has been
//   idle for `restoreAfterIdle` (with a running event loop) and when the poster is destroyed.
//   Settle: each binding sends every client a mapping notification, and a client reads the keymap
//   when it handles that notification or the key event after it. A client still busy with one
//   mapping change when the next arrives can miss it (it then reads the new keycode as having no
//   symbol), and a client that falls behind by more bindings than there are spare keycodes reads a
//   keycode that has meanwhile been bound again. So mapping changes are spaced at least
//   `remapSpacing` apart; the poster sleeps only when they would come faster. Measured under Xvfb
//   (19 spare keycodes, 78 distinct characters outside the keymap, tests/platform/x11/X11RemapSettleBench):
//   a client that spends nothing on an event needs 2 ms; one that spends 2 ms per event needs 15 ms;
//   one that spends 5 ms per event got 72/78 right at 25 ms and all at 30 ms. The default is 40 ms.
//   Characters the keymap has cost no binding and no pause.
//   Limits: Caps Lock inverts the case of letters typed through their plain level, and only the
//   keymap's first group is searched.
//
// One X connection is kept for the poster's life. Main thread only.

#include "platform/InputEventPoster.h"

#include <QByteArray>

#include <chrono>
#include <memory>

namespace korventa {

class X11InputEventPoster : public InputEventPoster {
 public:
  struct Options {
    int pixelsPerWheelStep = 100;
    int maxWheelStepsPerEvent = 50;
    std::chrono::milliseconds remapSpacing{40};
    std::chrono::milliseconds restoreAfterIdle{2000};
  };

  // Opens the display named by `displayName` (empty: the DISPLAY environment variable).
  explicit X11InputEventPoster(const QByteArray& displayName = {});
  X11InputEventPoster(const QByteArray& displayName, Options options);
  ~X11InputEventPoster() override;

  X11InputEventPoster(const X11InputEventPoster&) = delete;
  X11InputEventPoster& operator=(const X11InputEventPoster&) = delete;

  // True when the display was opened and has XTEST; otherwise every event is skipped.
  bool isOpen() const;

  void post(const InputEvent& event) override;

  // Gives every temporarily bound keycode back its empty mapping now.
  void restoreKeymap();

  // How many spare keycodes the keymap offered when the poster was opened.
  int spareKeycodeCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korventa
