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
//   `pixelsPerWheelStep` (100 px, about one notch of a mouse wheel as browsers report it).
//   Positive wheel1 (towards the top) is button 4, negative button 5; positive wheel2 (towards the
//   left) is button 6, negative button 7. What does not make a whole step is carried into the next
//   event of the same direction, so small trackpad deltas add up; a change of direction drops it.
//   At most `maxWheelStepsPerEvent` clicks are made for one event; beyond that the amount is dropped.
// - Key presses: the desktop key code is looked up as an X keysym (Return, BackSpace, Escape, Tab,
//   space, arrows, Delete, Home, End, letters, digits); the modifiers in the mask are held by
//   pressing their keys before the key and releasing them after it (command = Super_L,
//   option = Alt_L, control = Control_L, shift = Shift_L).
// - Typed text: the event's UTF-16 units give one Unicode scalar. If the current keymap has it on a
//   key's first or shifted level, that key is pressed (with Shift_L for the shifted level).
//   Otherwise a spare keycode (one with no symbols) is bound to the character's keysym for the press
//   and released back to no symbols once the poster has been idle for `restoreAfterIdle`, or when the
//   poster is destroyed. A character stays bound while it keeps being typed, so a repeated character
//   needs no new binding.
//   Clients re-read the keymap only when they handle the mapping change, and they look a key up in
//   the keymap as it is when they handle the key event. A client that lags behind would read a
//   keycode that has been bound again in the meantime and type the wrong character. So new bindings
//   are spaced at least `remapSpacing` apart (sleeping only when they come faster than that) and the
//   spare keycodes are used in turn, which gives a lagging client the time of all spare keycodes'
//   bindings to catch up. The default spacing was measured against a client that spends 5 ms on
//   every event it receives (see tests/input/X11RemapSettleBench.cpp).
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
    std::chrono::milliseconds remapSpacing{20};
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
