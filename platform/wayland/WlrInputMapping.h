#pragma once
// How input events become wlroots virtual-device requests; plain functions and values, no connection.
//
// - Pointer: absolute motion within the layout (the bounding box of the outputs). The position (relative
//   to the layout's top-left corner) is clamped to it and sent in 1/`kSubpixelSteps` pixel units with the
//   layout's logical size as the extent, so positions between whole pixels keep their fraction.
// - Buttons: left, right and middle by their evdev codes (BTN_LEFT 0x110, BTN_RIGHT 0x111, BTN_MIDDLE 0x112).
// - Wheel: pixels become discrete steps, one per `pixelsPerStep` (100 px, as on X11: browsers report about
//   100-120 px per notch). What does not make a whole step is carried into the next event of the same
//   direction; a change of direction drops it; at most `maxStepsPerEvent` steps per event. Wayland's axes
//   grow downward and rightward, so a positive wheel1 (towards the top) is a negative vertical step and a
//   positive wheel2 (towards the left) a negative horizontal one.
// - Named keys: the desktop key code (US ANSI numbering) as an evdev key code; the modifiers as the left
//   Super, Alt, Control and Shift keys, in that order.

#include "platform/InputEventPoster.h"
#include "platform/WheelCarry.h"

#include <QPointF>

#include <cstdint>
#include <optional>
#include <vector>

namespace korventa {

namespace WlrEvdev {
inline constexpr std::uint32_t buttonLeft = 0x110;
inline constexpr std::uint32_t buttonRight = 0x111;
inline constexpr std::uint32_t buttonMiddle = 0x112;
inline constexpr std::uint32_t leftShift = 42;
inline constexpr std::uint32_t leftControl = 29;
inline constexpr std::uint32_t leftAlt = 56;
inline constexpr std::uint32_t leftMeta = 125;
}  // namespace WlrEvdev

inline constexpr std::uint32_t kSubpixelSteps = 256;

struct WlrAbsoluteMotion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t xExtent = 0;
  std::uint32_t yExtent = 0;
  friend bool operator==(const WlrAbsoluteMotion&, const WlrAbsoluteMotion&) = default;
};

// nullopt for a position that is not a number or an output without area.
std::optional<WlrAbsoluteMotion> absoluteMotion(QPointF position, int outputWidth, int outputHeight);

struct WlrButtonAction {
  std::uint32_t button = 0;
  bool pressed = false;
  friend bool operator==(const WlrButtonAction&, const WlrButtonAction&) = default;
};

// The button that a mouse event presses or releases; nullopt for motion.
std::optional<WlrButtonAction> buttonAction(InputEvent::Type type);

// Turns scroll pixels into wheel steps on Wayland's axes, carrying the remainder per axis.
class WlrWheelSteps {
 public:
  explicit WlrWheelSteps(int pixelsPerStep = 100, int maxStepsPerEvent = 50) : carry_(pixelsPerStep, maxStepsPerEvent) {}
  // Steps on Wayland's vertical axis (positive = down) for the event's wheel1.
  int vertical(std::int32_t wheel1) { return -carry_.vertical(wheel1); }
  // Steps on Wayland's horizontal axis (positive = right) for the event's wheel2.
  int horizontal(std::int32_t wheel2) { return -carry_.horizontal(wheel2); }

 private:
  WheelCarry carry_;
};

// The evdev key code of a desktop key code; nullopt for a code outside the named keys.
std::optional<std::uint32_t> evdevKeyForKeyCode(std::uint16_t keyCode);

// The modifier keys (evdev codes) that `flags` holds, in press order: Super, Alt, Control, Shift.
std::vector<std::uint32_t> modifierKeysFor(std::uint64_t flags);

}  // namespace korventa
