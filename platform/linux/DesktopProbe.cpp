/*
 * Builds a DesktopOffer by asking in order of cost: two environment variables first, then D-Bus
 * property reads from the portal, then the compositor's list of globals. Whatever cannot be read
 * stays at its zero or false default, so a missing service looks the same as one that offers
 * nothing, and callers get no separate error.
 */
#include "platform/linux/DesktopProbe.h"

#include "platform/wayland/PortalNames.h"
#include "platform/wayland/WaylandGlobals.h"

#include <QDBusMessage>
#include <QDBusVariant>

namespace korventa {

namespace {

constexpr int kPropertyTimeoutMs = 5000;

// Calls the standard Get method and waits for the answer. An error reply, a timeout or an empty
// reply gives 0, which reads as a missing interface for a version and as no bits set for a mask.
std::uint32_t portalProperty(const QDBusConnection& bus, const QString& interface, const QString& name) {
  QDBusMessage get = QDBusMessage::createMethodCall(portal::service, portal::objectPath,
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << interface << name;
  const QDBusMessage reply = bus.call(get, QDBus::Block, kPropertyTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
  // Get wraps its result in a D-Bus variant, so the value is unwrapped twice before the
  // conversion, which itself yields 0 for a non-numeric value.
  return reply.arguments().first().value<QDBusVariant>().variant().toUInt();
}

bool environmentSet(const char* name) { return !qEnvironmentVariableIsEmpty(name); }

}  // namespace

PortalOffer probePortal(const QDBusConnection& bus) {
  PortalOffer offer;
  if (!bus.isConnected()) return offer;
  offer.screenCastVersion = portalProperty(bus, portal::screenCast, QStringLiteral("version"));
  // With the interface missing, its other properties stay 0 and no further blocking calls are
  // spent on them.
  if (offer.screenCastVersion > 0) {
    offer.sourceTypes = portalProperty(bus, portal::screenCast, QStringLiteral("AvailableSourceTypes"));
    offer.cursorModes = portalProperty(bus, portal::screenCast, QStringLiteral("AvailableCursorModes"));
  }
  offer.remoteDesktopVersion = portalProperty(bus, portal::remoteDesktop, QStringLiteral("version"));
  if (offer.remoteDesktopVersion > 0) {
    offer.deviceTypes = portalProperty(bus, portal::remoteDesktop, QStringLiteral("AvailableDeviceTypes"));
  }
  return offer;
}

DesktopOffer probeDesktop(const QDBusConnection& bus) {
  DesktopOffer offer;
  offer.waylandDisplay = environmentSet("WAYLAND_DISPLAY");
  offer.x11Display = environmentSet("DISPLAY");
  // On X11 neither the portal nor the compositor is queried, so startup there never waits for a
  // bus reply.
  if (!offer.waylandDisplay) return offer;
  offer.portal = probePortal(bus);
  const QStringList globals = waylandGlobalInterfaces();
  offer.compositor.screencopy = globals.contains(QStringLiteral("zwlr_screencopy_manager_v1"));
  offer.compositor.virtualPointer = globals.contains(QStringLiteral("zwlr_virtual_pointer_manager_v1"));
  offer.compositor.virtualKeyboard = globals.contains(QStringLiteral("zwp_virtual_keyboard_manager_v1"));
  return offer;
}

}  // namespace korventa
