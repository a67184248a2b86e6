#pragma once
// Fills the inputs of the desktop path choice from this machine: the environment, the desktop portal's
// properties on the session bus and the Wayland compositor's globals.

#include "platform/DesktopOffer.h"

#include <QDBusConnection>

namespace korventa {

// Reads the portal's version and Available* properties; a missing portal or interface reads as version 0.
// Blocks for at most a few seconds (the bus may have to start the portal first).
PortalOffer probePortal(const QDBusConnection& bus);

// Environment, portal and compositor. The portal and the compositor are asked only under Wayland.
DesktopOffer probeDesktop(const QDBusConnection& bus = QDBusConnection::sessionBus());

}  // namespace korventa
