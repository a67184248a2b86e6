#pragma once
// The keyboard layout that a Wayland compositor hands its clients (wl_keyboard's keymap): which keysyms
// the active layout can type. Read over a short connection of its own.

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <unordered_set>

namespace korventa {

class WaylandKeymap {
 public:
  // The keymap of the compositor's first seat; null when it cannot be reached or offers no keyboard.
  // `displayName` empty: WAYLAND_DISPLAY.
  static std::shared_ptr<const WaylandKeymap> read(const QByteArray& displayName = {});
  // The same from the text of an XKB keymap (for tests); null when it does not compile.
  static std::shared_ptr<const WaylandKeymap> fromKeymapText(const QByteArray& keymap);

  // The keysym is on some level of a key of the first layout.
  bool has(std::uint32_t keysym) const { return keysyms_.count(keysym) != 0; }

 private:
  std::unordered_set<std::uint32_t> keysyms_;
};

}  // namespace korventa
