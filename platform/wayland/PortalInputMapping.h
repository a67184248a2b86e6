#pragma once
// How the agent's input events become the desktop portal's input calls: pure functions and a small
// wheel accumulator, so the mappings can be checked as tables.
//
// - Pointer positions go to the stream they land on (PortalStreams.h, pointerTarget), clamped into it
//   (the portal rejects positions outside it).
// - Buttons are evdev codes: left BTN_LEFT (0x110), right BTN_RIGHT (0x111), middle BTN_MIDDLE (0x112).
//   A button event goes after a motion to its position, except while a button is held and the pointer
//   is already there: GTK 4 (4.8 on GNOME 43) gives up a right click that has a motion between its
//   press and release, even one to the same place, and reports the press with no release, a button
//   the window believes is held.
// - Scrolling: the portal takes discrete wheel steps; one step per `pixelsPerStep` pixels, the rest
//   carried into the next event of the same direction (a change of direction drops it), at most
//   `maxStepsPerEvent` per event. Positive steps scroll down (vertical axis 0) or right (horizontal
//   axis 1): wheel1 towards the top is negative, wheel2 towards the left is negative.
// - Named keys: the non-character keys (Return, BackSpace, Escape, Tab, space, arrows, Delete, Home,
//   End) are pressed by evdev keycode; letters and digits by keysym, so that the desktop finds them
//   wherever the person's layout has them (Ctrl+Z is undo on a German keyboard too).
//   Held modifiers are evdev keycodes: command Super, option Alt, control Ctrl, shift Shift (left keys).
// - Typed text: each Unicode scalar becomes its keysym (libxkbcommon's Unicode rule).

#include "platform/InputEventPoster.h"
#include "platform/WheelCarry.h"

#include <QPointF>
#include <QSize>

#include <cstdint>
#include <optional>
#include <vector>

namespace korventa::portalinput {

inline constexpr std::int32_t btnLeft = 0x110;
inline constexpr std::int32_t btnRight = 0x111;
inline constexpr std::uint32_t axisVertical = 0;
inline constexpr std::uint32_t axisHorizontal = 1;

QPointF clampToStream(QPointF position, QSize streamSize);

// The evdev button of a mouse event that presses or releases one; nullopt for moves.
std::optional<std::int32_t> evdevButton(InputEvent::Type type);
// Whether the event presses (true) or releases (false) its button or key.
bool isPress(InputEvent::Type type);

// A named key by the desktop's virtual key code (US ANSI numbering): either an evdev keycode or a keysym.
struct PortalKey {
  std::int32_t evdevKeycode = 0;  // set for non-character keys
  std::uint32_t keysym = 0;       // set for letters and digits
  friend bool operator==(const PortalKey&, const PortalKey&) = default;
};
std::optional<PortalKey> portalKey(std::uint16_t virtualKeyCode);

// evdev keycodes of the modifiers in a mask of InputFlags, in pressing order.
std::vector<std::int32_t> modifierKeycodes(std::uint64_t flags);

// The keysym of one Unicode scalar given as its UTF-16 units; 0 when there is none.
std::uint32_t keysymOfText(const QString& unicode);

// Which pointer moves the desktop needs: remembers where the pointer was sent and which buttons are down.
class PointerTrail {
 public:
  // Whether a mouse event at `position` must first move the pointer there.
  bool needsMotion(QPointF position) const;
  void moved(QPointF position) { position_ = position; }
  void button(std::int32_t evdevButton, bool pressed);

 private:
  std::optional<QPointF> position_;
  std::vector<std::int32_t> held_;
};

struct WheelSteps {
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
  friend bool operator==(const WheelSteps&, const WheelSteps&) = default;
};

class WheelAccumulator {
 public:
  explicit WheelAccumulator(int pixelsPerStep = 100, int maxStepsPerEvent = 50)
      : carry_(pixelsPerStep, maxStepsPerEvent) {}
  // The steps for one scroll event (wheel1 vertical towards the top, wheel2 horizontal towards the left).
  WheelSteps add(std::int32_t wheel1, std::int32_t wheel2);

 private:
  WheelCarry carry_;
};

}  // namespace korventa::portalinput
