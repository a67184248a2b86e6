#include "platform/wayland/PortalInputEventPoster.h"

#include "platform/wayland/PortalRemoteDesktop.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcPortalInput, "korventa.portal.input")

namespace korventa {

using namespace portalinput;

PortalInputEventPoster::PortalInputEventPoster(std::shared_ptr<PortalRemoteDesktop> portal)
    : portal_(std::move(portal)) {}

void PortalInputEventPoster::post(const InputEvent& event) {
  if (!portal_ || !portal_->canControl()) return;
  if (event.isMouse()) {
    postMouse(event);
  } else if (event.type == InputEvent::Type::scrollWheel) {
    const WheelSteps steps = wheel_.add(event.wheel1, event.wheel2);
    if (steps.vertical != 0) portal_->notifyPointerAxisDiscrete(axisVertical, steps.vertical);
    if (steps.horizontal != 0) portal_->notifyPointerAxisDiscrete(axisHorizontal, steps.horizontal);
  } else if (event.unicode.isEmpty()) {
    postKey(event);
  } else {
    postText(event);
  }
}

void PortalInputEventPoster::postMouse(const InputEvent& event) {
  // The portal session finds the shown stream the position lands on and clamps it into that stream.
  if (pointer_.needsMotion(event.position)) {
    portal_->notifyPointerMotionAbsolute(event.position.x(), event.position.y());
    pointer_.moved(event.position);
  }
  if (const auto button = evdevButton(event.type)) {
    portal_->notifyPointerButton(*button, isPress(event.type));
    pointer_.button(*button, isPress(event.type));
  }
}

void PortalInputEventPoster::postKey(const InputEvent& event) {
  const std::optional<PortalKey> key = portalKey(event.keyCode);
  if (!key) return;
  const bool press = isPress(event.type);
  const std::vector<std::int32_t> modifiers = modifierKeycodes(event.flags);
  auto pressKey = [&] {
    if (key->evdevKeycode != 0) {
      portal_->notifyKeyboardKeycode(key->evdevKeycode, press);
    } else {
      portal_->notifyKeyboardKeysym(static_cast<std::int32_t>(key->keysym), press);
    }
  };
  // Modifiers go down before the key and come up after it.
  if (press) {
    for (std::int32_t modifier : modifiers) portal_->notifyKeyboardKeycode(modifier, true);
    pressKey();
  } else {
    pressKey();
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) portal_->notifyKeyboardKeycode(*it, false);
  }
}

bool PortalInputEventPoster::postTextAsKeys(std::uint32_t keysym, bool press) {
  const std::optional<WaylandKeymap::KeyPress> keys = desktopKeys(keysym);
  if (!keys) return false;
  // The modifier goes down before the key and comes up after it.
  if (press && keys->evdevModifier != 0) portal_->notifyKeyboardKeycode(keys->evdevModifier, true);
  portal_->notifyKeyboardKeycode(keys->evdevKey, press);
  if (!press && keys->evdevModifier != 0) portal_->notifyKeyboardKeycode(keys->evdevModifier, false);
  return true;
}

void PortalInputEventPoster::postText(const InputEvent& event) {
  const std::uint32_t keysym = keysymOfText(event.unicode);
  const bool press = isPress(event.type);
  if (keysym != 0 && desktopKeys && postTextAsKeys(keysym, press)) return;
  if (keysym != 0 && (!desktopTypes || desktopTypes(keysym))) {
    portal_->notifyKeyboardKeysym(static_cast<std::int32_t>(keysym), press);
    return;
  }
  // Outside the layout: reported once, on the key-down.
  if (!press) return;
  // The character itself is not logged: it may be part of a password.
  qCWarning(lcPortalInput) << "a character outside the keyboard layout could not be typed";
  if (onUntypable) onUntypable(event.unicode);
}

}  // namespace korventa
