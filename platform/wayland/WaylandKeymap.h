#pragma once
// The keyboard layout that a Wayland compositor hands its clients (wl_keyboard's keymap), and which
// keysyms GNOME types as themselves with it. Read over a short connection of its own.
//
// GNOME (mutter 43) types a keysym with the first key, in ascending keycode order, that carries it on
// some level of the active layout, and on that key the lowest such level. It adds Shift for the second
// level and AltGr (ISO_Level3_Shift) for the third; on any higher level it presses the key alone, so a
// different character arrives. A keysym on no key is dropped. `canType` answers exactly that choice.
//
// Which of the keymap's layouts is active is told only to a client with keyboard focus
// (wl_keyboard.modifiers), which this short connection never has. So a keysym counts only when every
// layout types it: with several input sources nothing is taken for typable that the active one would
// drop or change. With one layout, as GNOME configures it for a single input source, that is the one.
//
// `keyPress` gives the same choice as keys: the evdev code of the key and of the modifier held with it.
// KDE (5.27) types keysyms by swapping in a keymap of its own for them, and the first characters outside
// ASCII after that were lost in about half the runs; pressed as keys of the layout they arrive.

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace korventa {

class WaylandKeymap {
 public:
  // The keymap of the compositor's first seat; null when it cannot be reached or offers no keyboard.
  // `displayName` empty: WAYLAND_DISPLAY.
  static std::shared_ptr<const WaylandKeymap> read(const QByteArray& displayName = {});
  // The same from the text of an XKB keymap (for tests); null when it does not compile.
  static std::shared_ptr<const WaylandKeymap> fromKeymapText(const QByteArray& keymap);

  // GNOME's choice of key and level for the keysym produces the keysym itself.
  bool canType(std::uint32_t keysym) const { return typable_.count(keysym) != 0; }

  struct KeyPress {
    std::int32_t evdevKey = 0;
    std::int32_t evdevModifier = 0;  // Shift or AltGr held around the key; 0: none
    friend bool operator==(const KeyPress&, const KeyPress&) = default;
  };
  // The keys that type a typable keysym; nullopt for every other.
  std::optional<KeyPress> keyPress(std::uint32_t keysym) const;

 private:
  std::unordered_set<std::uint32_t> typable_;
  std::unordered_map<std::uint32_t, KeyPress> presses_;
};

}  // namespace korventa
