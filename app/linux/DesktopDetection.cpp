/*
 * Decides from probe results alone how the screen is captured and whether input can be sent. The
 * two portal checks feed chooseDesktopPath(), which returns the first path that fits.
 */
#include "app/linux/DesktopDetection.h"

namespace korventa {

bool portalCanStream(const PortalOffer& portal) {
  // Cursor modes came with ScreenCast version 2; version 1 draws no pointer.
  return portal.screenCastVersion >= 2 && (portal.sourceTypes & PortalBits::sourceMonitor) != 0 &&
         (portal.cursorModes & PortalBits::cursorEmbedded) != 0;
}

bool portalCanControl(const PortalOffer& portal) {
  constexpr std::uint32_t both = PortalBits::deviceKeyboard | PortalBits::devicePointer;
  // Compares with the whole mask, because a nonzero test would accept a pointer without a
  // keyboard.
  return portal.remoteDesktopVersion >= 1 && (portal.deviceTypes & both) == both;
}

DesktopChoice chooseDesktopPath(const DesktopOffer& offer) {
  if (!offer.waylandDisplay) {
    return offer.x11Display ? DesktopChoice{DesktopPath::x11, true} : DesktopChoice{};
  }
  const bool portalStreams = portalCanStream(offer.portal);
  if (portalStreams && portalCanControl(offer.portal)) return {DesktopPath::portal, true};
  const CompositorOffer& wlr = offer.compositor;
  // Taken before a portal that only streams, even if a virtual device is missing and this path is
  // watch-only too.
  if (wlr.screencopy) return {DesktopPath::wlroots, wlr.virtualPointer && wlr.virtualKeyboard};
  if (portalStreams) return {DesktopPath::portal, false};
  return {};
}

const char* desktopPathName(DesktopPath path) {
  switch (path) {
    case DesktopPath::x11: return "x11";
    case DesktopPath::portal: return "portal";
    case DesktopPath::wlroots: return "wlroots";
    case DesktopPath::none: return "none";
  }
  return "none";
}

}  // namespace korventa
