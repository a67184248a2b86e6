#include "platform/wayland/WaylandKeymap.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace korventa {

namespace {

struct Probe {
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  QByteArray keymap;
};

void keymapEvent(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* probe = static_cast<Probe*>(data);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped != MAP_FAILED) {
      // The text ends with a NUL byte inside `size`.
      probe->keymap = QByteArray(static_cast<const char*>(mapped), static_cast<int>(strnlen(static_cast<const char*>(mapped), size)));
      munmap(mapped, size);
    }
  }
  close(fd);
}
void enterEvent(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void leaveEvent(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void keyEvent(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void modifiersEvent(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void repeatInfoEvent(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboardListener = {keymapEvent, enterEvent, leaveEvent,
                                                keyEvent,    modifiersEvent, repeatInfoEvent};

void capabilitiesEvent(void* data, wl_seat* seat, uint32_t capabilities) {
  auto* probe = static_cast<Probe*>(data);
  if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !probe->keyboard) {
    probe->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(probe->keyboard, &kKeyboardListener, probe);
  }
}
void nameEvent(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {capabilitiesEvent, nameEvent};

void globalEvent(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* probe = static_cast<Probe*>(data);
  if (probe->seat || std::strcmp(interface, wl_seat_interface.name) != 0) return;
  probe->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
  wl_seat_add_listener(probe->seat, &kSeatListener, probe);
}
void globalRemoveEvent(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {globalEvent, globalRemoveEvent};

}  // namespace

std::shared_ptr<const WaylandKeymap> WaylandKeymap::read(const QByteArray& displayName) {
  wl_display* display = wl_display_connect(displayName.isEmpty() ? nullptr : displayName.constData());
  if (!display) return nullptr;
  Probe probe;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &probe);
  // Globals, then the seat's capabilities, then the keyboard's keymap.
  for (int i = 0; i < 3 && probe.keymap.isEmpty(); ++i) {
    if (wl_display_roundtrip(display) < 0) break;
  }
  if (probe.keyboard) wl_keyboard_destroy(probe.keyboard);
  if (probe.seat) wl_seat_destroy(probe.seat);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return probe.keymap.isEmpty() ? nullptr : fromKeymapText(probe.keymap);
}

std::shared_ptr<const WaylandKeymap> WaylandKeymap::fromKeymapText(const QByteArray& text) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  if (!context) return nullptr;
  xkb_keymap* keymap =
      xkb_keymap_new_from_string(context, text.constData(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_context_unref(context);
  if (!keymap) return nullptr;
  auto result = std::shared_ptr<WaylandKeymap>(new WaylandKeymap());
  const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= last; ++key) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, key, 0);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      const int count = xkb_keymap_key_get_syms_by_level(keymap, key, 0, level, &syms);
      for (int i = 0; i < count; ++i) result->keysyms_.insert(syms[i]);
    }
  }
  xkb_keymap_unref(keymap);
  return result;
}

}  // namespace korventa
