/*
 * Converts input event values to the numbers that wlroots' virtual devices take. The pointer and
 * button functions work from their arguments alone, while the key functions look codes up among
 * the named keys and take the evdev code stored there.
 */
#include "platform/wayland/WlrInputMapping.h"

#include "platform/InputKeys.h"

#include <algorithm>
#include <cmath>

namespace korventa {

std::optional<WlrAbsoluteMotion> absoluteMotion(QPointF position, int outputWidth, int outputHeight) {
  if (std::isnan(position.x()) || std::isnan(position.y()) || outputWidth <= 0 || outputHeight <= 0) {
    return std::nullopt;
  }
  const auto scaled = [](double v, int size) {
    // In a layout 1920 wide, x = 100.5 becomes 25728 of an extent of 491520; x = 2000 is clamped
    // to 1920 and gives the extent itself.
    return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, static_cast<double>(size)) * kSubpixelSteps));
  };
  return WlrAbsoluteMotion{scaled(position.x(), outputWidth), scaled(position.y(), outputHeight),
                           static_cast<std::uint32_t>(outputWidth) * kSubpixelSteps,
                           static_cast<std::uint32_t>(outputHeight) * kSubpixelSteps};
}

std::optional<WlrButtonAction> buttonAction(InputEvent::Type type) {
  using Type = InputEvent::Type;
  switch (type) {
    case Type::leftMouseDown: return WlrButtonAction{WlrEvdev::buttonLeft, true};
    case Type::leftMouseUp: return WlrButtonAction{WlrEvdev::buttonLeft, false};
    case Type::rightMouseDown: return WlrButtonAction{WlrEvdev::buttonRight, true};
    case Type::rightMouseUp: return WlrButtonAction{WlrEvdev::buttonRight, false};
    case Type::middleMouseDown: return WlrButtonAction{WlrEvdev::buttonMiddle, true};
    case Type::middleMouseUp: return WlrButtonAction{WlrEvdev::buttonMiddle, false};
    default: return std::nullopt;
  }
}

std::optional<std::uint32_t> evdevKeyForKeyCode(std::uint16_t keyCode) {
  const NamedKey* key = namedKeyForCode(keyCode);
  if (!key) return std::nullopt;
  return key->evdev;
}

std::vector<std::uint32_t> modifierKeysFor(std::uint64_t flags) {
  std::vector<std::uint32_t> keys;
  // Each code from modifierKeyCodesFor() must be a named key, as the lookup's result is
  // dereferenced directly. The order is kept, since press() follows it.
  for (const std::uint16_t modifier : modifierKeyCodesFor(flags)) keys.push_back(namedKeyForCode(modifier)->evdev);
  return keys;
}

}  // namespace korventa
