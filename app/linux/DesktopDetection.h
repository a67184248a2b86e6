#pragma once
// Which desktop path the agent takes on this machine, decided at run time from the environment, from what
// the session bus offers (the desktop portal's ScreenCast and RemoteDesktop interfaces) and from what the
// Wayland compositor offers (the wlroots capture and virtual-input protocols).
//
// Rules:
// - WAYLAND_DISPLAY set: a Wayland path, never X11 capture, even when DISPLAY is set too (Xwayland sees
//   only X clients).
//   1. The portal with ScreenCast (monitors, embedded cursor) and RemoteDesktop (pointer and keyboard):
//      one combined session streams and controls (GNOME, KDE).
//   2. Otherwise the wlroots protocols when the compositor offers screencopy (sway and other wlroots
//      compositors; their portal's ScreenCast needs DMA-BUF, which machines without a GPU lack).
//   3. Otherwise the portal's ScreenCast alone: the supporter can watch but not control.
//   4. Otherwise none: the screen cannot be shared.
// - Only DISPLAY set: X11. Neither: none.
// Whether the supporter can control is part of the answer; the portal's own answer after Start (devices
// granted or not) decides for the running session.

#include "platform/DesktopOffer.h"

namespace korventa {

// The portal can stream a whole monitor with the pointer drawn in.
bool portalCanStream(const PortalOffer& portal);
// The portal's RemoteDesktop offers both a pointer and a keyboard.
bool portalCanControl(const PortalOffer& portal);

DesktopChoice chooseDesktopPath(const DesktopOffer& offer);

const char* desktopPathName(DesktopPath path);

}  // namespace korventa
