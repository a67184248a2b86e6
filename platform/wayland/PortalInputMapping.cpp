/*
 * Translates input events into the buttons, keys, positions and wheel steps that the portal calls
 * take. The free functions keep no state; PointerTrail and WheelAccumulator carry state from one
 * event to the next. PointerTrail is right only if its caller reports each motion through moved()
 * and each button through button() after sending it.
 */
#include "platform/wayland/PortalInputMapping.h"

#include "platform/InputKeys.h"

#include <QList>

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <linux/input-event-codes.h>

namespace korventa::portalinput {

QPointF clampToStream(QPointF position, QSize streamSize) {
  // The last valid coordinate is one less than the size: 1920 wide allows 0 to 1919, so x = 2000
  // becomes 1919. An empty size gives 0, not a negative limit.
  const double maxX = std::max(0, streamSize.width() - 1);
  const double maxY = std::max(0, streamSize.height() - 1);
  // NaN compares false everywhere: it becomes the origin rather than reaching the desktop.
  const double x = position.x() >= 0 ? std::min(position.x(), maxX) : 0.0;
  const double y = position.y() >= 0 ? std::min(position.y(), maxY) : 0.0;
  return {x, y};
}

std::optional<std::int32_t> evdevButton(InputEvent::Type type) {
  switch (type) {
    case InputEvent::Type::leftMouseDown:
    case InputEvent::Type::leftMouseUp: return BTN_LEFT;
    case InputEvent::Type::rightMouseDown:
    case InputEvent::Type::rightMouseUp: return BTN_RIGHT;
    case InputEvent::Type::middleMouseDown:
    case InputEvent::Type::middleMouseUp: return BTN_MIDDLE;
    default: return std::nullopt;
  }
}

bool isPress(InputEvent::Type type) {
  // Moves and wheel events give false as well, so false means a release only once evdevButton() or
  // the event type has shown that there is something to release.
  return type == InputEvent::Type::leftMouseDown || type == InputEvent::Type::rightMouseDown ||
         type == InputEvent::Type::middleMouseDown || type == InputEvent::Type::keyDown;
}

std::optional<PortalKey> portalKey(std::uint16_t virtualKeyCode) {
  const NamedKey* key = namedKeyForCode(virtualKeyCode);
  if (!key) return std::nullopt;
  // Exactly one field is set, and the poster picks the call by testing evdevKeycode against 0.
  if (key->character) return PortalKey{0, key->keysym};
  return PortalKey{key->evdev, 0};
}

std::vector<std::int32_t> modifierKeycodes(std::uint64_t flags) {
  std::vector<std::int32_t> keys;
  for (const std::uint16_t modifier : modifierKeyCodesFor(flags)) keys.push_back(namedKeyForCode(modifier)->evdev);
  return keys;
}

std::uint32_t keysymOfText(const QString& unicode) {
  const QList<uint> scalars = unicode.toUcs4();
  // Counts scalars, not UTF-16 units: an emoji made of a surrogate pair passes, while a letter
  // followed by a combining accent is two scalars and gives 0.
  if (scalars.size() != 1) return 0;
  return xkb_utf32_to_keysym(scalars.first());
}

bool PointerTrail::needsMotion(QPointF position) const {
  // With no button held a motion is sent even to an unchanged position; with one held, only if the
  // position differs from the last one sent or none was sent yet.
  return held_.empty() || !position_ || *position_ != position;
}

void PointerTrail::button(std::int32_t evdevButton, bool pressed) {
  const auto it = std::find(held_.begin(), held_.end(), evdevButton);
  // A repeated press is stored once, so a single release clears it; a release without a press
  // changes nothing.
  if (pressed && it == held_.end()) held_.push_back(evdevButton);
  if (!pressed && it != held_.end()) held_.erase(it);
}

WheelSteps WheelAccumulator::add(std::int32_t wheel1, std::int32_t wheel2) {
  // Towards the top / left is a negative step on the portal's axes.
  return {-carry_.vertical(wheel1), -carry_.horizontal(wheel2)};
}

}  // namespace korventa::portalinput
