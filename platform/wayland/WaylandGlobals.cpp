/*
 * Each announced global runs addGlobal, which appends its name to the list passed as the
 * listener's data; one round trip brings the initial announcements in before the list is returned.
 */
#include "platform/wayland/WaylandGlobals.h"

#include <wayland-client.h>

namespace korventa {

namespace {

void addGlobal(void* data, wl_registry*, uint32_t /*name*/, const char* interface, uint32_t /*version*/) {
  static_cast<QStringList*>(data)->append(QString::fromLatin1(interface));
}

void removeGlobal(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {addGlobal, removeGlobal};

}  // namespace

QStringList waylandGlobalInterfaces(const QByteArray& displayName) {
  QStringList interfaces;
  wl_display* display = wl_display_connect(displayName.isEmpty() ? nullptr : displayName.constData());
  if (!display) return interfaces;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &interfaces);
  // A failed round trip may have delivered only some of the names, so a partial list is dropped.
  if (wl_display_roundtrip(display) < 0) interfaces.clear();
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return interfaces;
}

}  // namespace korventa
