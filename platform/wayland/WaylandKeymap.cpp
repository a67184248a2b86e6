#include "platform/wayland/WaylandKeymap.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <linux/input-event-codes.h>
#include <optional>
#include <unordered_map>
#include <unordered_set>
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

// Where GNOME finds a keysym: a key and a level (0-based) of one layout.
struct Place {
  xkb_keycode_t key = 0;
  xkb_level_index_t level = 0;
};
using Places = std::unordered_map<xkb_keysym_t, Place>;

// Each keysym's first place: keys in ascending order, on each key the levels in ascending order. As in
// GNOME, the search stops before the highest keycode.
Places firstPlaces(xkb_keymap* keymap, xkb_layout_index_t layout) {
  Places places;
  const xkb_keycode_t end = xkb_keymap_max_keycode(keymap);
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key < end; ++key) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, key, layout);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      const int count = xkb_keymap_key_get_syms_by_level(keymap, key, layout, level, &syms);
      for (int i = 0; i < count; ++i) places.try_emplace(syms[i], Place{key, level});
    }
  }
  return places;
}

// GNOME presses only keys whose evdev code lies in the keyboard ranges (not the button ranges).
bool isKeyboardKey(xkb_keycode_t key) {
  if (key < 8) return false;
  const xkb_keycode_t code = key - 8;  // XKB keycodes are evdev codes + 8
  return (code >= KEY_ESC && code <= KEY_MICMUTE) || (code >= KEY_OK && code <= KEY_LIGHTS_TOGGLE) ||
         (code >= KEY_ALS_TOGGLE && code <= KEY_KBDINPUTASSIST_CANCEL);
}

// The key GNOME holds down for a level: Shift for the second, AltGr for the third, none otherwise.
std::optional<xkb_keycode_t> levelModifierKey(const Places& places, xkb_level_index_t level) {
  const xkb_keysym_t modifier = level == 1 ? XKB_KEY_Shift_L : level == 2 ? XKB_KEY_ISO_Level3_Shift : XKB_KEY_NoSymbol;
  const auto found = modifier == XKB_KEY_NoSymbol ? places.end() : places.find(modifier);
  if (found == places.end()) return std::nullopt;
  return found->second.key;
}

// Whether GNOME's key press for the keysym's first place in `layout` produces the keysym while that layout
// is the active one.
bool typesItself(xkb_keymap* keymap, const Places& places, xkb_keysym_t keysym, Place place, xkb_layout_index_t layout) {
  if (!isKeyboardKey(place.key)) return false;
  xkb_state* state = xkb_state_new(keymap);
  if (!state) return false;
  xkb_state_update_mask(state, 0, 0, 0, 0, 0, layout);
  if (const auto modifier = levelModifierKey(places, place.level)) xkb_state_update_key(state, *modifier, XKB_KEY_DOWN);
  const xkb_keysym_t* syms = nullptr;
  const int count = xkb_state_key_get_syms(state, place.key, &syms);
  const bool typed = count > 0 && std::find(syms, syms + count, keysym) != syms + count;
  xkb_state_unref(state);
  return typed;
}

WaylandKeymap::KeyPress pressOf(const Places& places, Place place) {
  // XKB keycodes are evdev codes + 8.
  const auto modifier = levelModifierKey(places, place.level);
  return {static_cast<std::int32_t>(place.key - 8), modifier ? static_cast<std::int32_t>(*modifier - 8) : 0};
}

}  // namespace

std::optional<WaylandKeymap::KeyPress> WaylandKeymap::keyPress(std::uint32_t keysym) const {
  const auto found = presses_.find(keysym);
  if (found == presses_.end()) return std::nullopt;
  return found->second;
}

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
  // Typable in the first layout, and kept only where every other layout types it as well.
  const xkb_layout_index_t layouts = std::max<xkb_layout_index_t>(1, xkb_keymap_num_layouts(keymap));
  for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
    const Places places = firstPlaces(keymap, layout);
    std::unordered_set<std::uint32_t> typable;
    for (const auto& [keysym, place] : places) {
      if ((layout == 0 || result->typable_.count(keysym) != 0) && typesItself(keymap, places, keysym, place, layout)) {
        typable.insert(keysym);
        if (layout == 0) result->presses_[keysym] = pressOf(places, place);
      }
    }
    result->typable_ = std::move(typable);
  }
  std::erase_if(result->presses_, [&](const auto& entry) { return result->typable_.count(entry.first) == 0; });
  xkb_keymap_unref(keymap);
  return result;
}

}  // namespace korventa
