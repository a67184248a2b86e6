#pragma once
// Carries out input events through the desktop portal's RemoteDesktop session (GNOME, KDE): the session
// is the one the screen capture opened with the person's consent; without a running session that has
// pointer and keyboard granted every event is skipped. Mappings in PortalInputMapping.h.
//
// Typed text goes as keysyms, which the desktop types with a key of the active layout (adding Shift or
// AltGr where needed). GNOME drops a keysym that the layout lacks (ä or ß under a US layout) and types
// another character for one that needs more than AltGr (the German "—"), so such a character is not
// sent: it is logged (without the character itself) and reported through `onUntypable` instead of
// vanishing or arriving wrong.
// Main thread only.

#include "platform/InputEventPoster.h"
#include "platform/wayland/PortalInputMapping.h"
#include "platform/wayland/WaylandKeymap.h"

#include <functional>
#include <memory>

namespace korventa {

class PortalRemoteDesktop;

class PortalInputEventPoster : public InputEventPoster {
 public:
  explicit PortalInputEventPoster(std::shared_ptr<PortalRemoteDesktop> portal);

  // Whether the desktop types the keysym as itself (WaylandKeymap::canType); unset: every keysym is.
  std::function<bool(std::uint32_t keysym)> desktopTypes;
  // Set where typed text goes as keys of the layout rather than keysyms (KDE): the keys of a keysym
  // (WaylandKeymap::keyPress). A keysym without keys goes as a keysym if `desktopTypes` allows it.
  std::function<std::optional<WaylandKeymap::KeyPress>(std::uint32_t keysym)> desktopKeys;
  // A character that could not be typed at all.
  std::function<void(const QString& character)> onUntypable;

  void post(const InputEvent& event) override;

 private:
  void postMouse(const InputEvent& event);
  void postKey(const InputEvent& event);
  void postText(const InputEvent& event);
  bool postTextAsKeys(std::uint32_t keysym, bool press);

  std::shared_ptr<PortalRemoteDesktop> portal_;
  portalinput::WheelAccumulator wheel_;
  portalinput::PointerTrail pointer_;
};

}  // namespace korventa
