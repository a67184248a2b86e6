#pragma once
// The XKB keymap that the virtual keyboard uploads, so that any Unicode character can be typed whatever
// layout the person uses (the compositor hands a client the keymap of the keyboard a key comes from).
//
// Fixed part: the keys of a US layout under their evdev codes (letters, digits and punctuation with
// their shifted level, Return, BackSpace, Tab, Escape, space, arrows, Home, End, Delete) and the left
// Shift, Control, Alt and Super keys as the Shift, Control, Mod1 and Mod4 modifiers. Named keys and
// printable ASCII use these, so typing plain text changes no keymap.
// Slots: every other character gets a key of its own (evdev codes from `kFirstSlotKey` on, X keycodes
// up to 255, so Xwayland clients read them too) with the character's keysym as its only level. A
// slot stays bound while it is used; when all are taken, the least recently used one that is not held
// down is bound again. Each binding changes the keymap text, which the poster then uploads.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korventa {

struct WlrKeyStroke {
  std::uint32_t key = 0;  // evdev code (the XKB keycode is 8 more)
  bool withShift = false;
  friend bool operator==(const WlrKeyStroke&, const WlrKeyStroke&) = default;
};

namespace WlrModifierMask {
// Real modifier bits as XKB numbers them (Shift 0, Lock 1, Control 2, Mod1 3 ... Mod5 7).
inline constexpr std::uint32_t shift = 1u << 0;
inline constexpr std::uint32_t control = 1u << 2;
inline constexpr std::uint32_t alt = 1u << 3;    // Mod1
inline constexpr std::uint32_t super = 1u << 6;  // Mod4
}  // namespace WlrModifierMask

class WlrKeymap {
 public:
  static constexpr std::uint32_t kFirstSlotKey = 132;
  static constexpr int kMaxSlots = 255 - 8 - static_cast<int>(kFirstSlotKey) + 1;  // 116

  explicit WlrKeymap(int slotCount = kMaxSlots);

  // The key that types `scalar` now: a fixed key (with Shift for its second level) or a slot bound
  // earlier; nullopt when it needs a binding.
  std::optional<WlrKeyStroke> strokeFor(char32_t scalar) const;

  // Binds `scalar` to a slot (least recently used first, never one whose key is in `held`) and
  // returns its stroke; the keymap text changes. nullopt for a scalar without a keysym (a control
  // character) or when every slot is held.
  std::optional<WlrKeyStroke> bind(char32_t scalar, const std::set<std::uint32_t>& held);

  // Keeps a slot that is typed again at the back of the reuse order.
  void noteUse(std::uint32_t key);

  // The modifier bit of a modifier key's evdev code; 0 for other keys.
  static std::uint32_t modifierMaskOf(std::uint32_t key);

  // The keymap in XKB text form (xkb_keymap, format XKB_V1); the upload adds the terminating NUL.
  std::string text() const;

  // How many times the keymap text has changed; starts at 0.
  std::uint64_t generation() const { return generation_; }
  int slotCount() const { return static_cast<int>(slots_.size()); }

 private:
  struct Slot {
    std::uint32_t key = 0;
    std::uint32_t keysym = 0;  // 0: unbound
    char32_t scalar = 0;
    std::uint64_t lastUse = 0;
  };
  std::vector<Slot> slots_;
  std::uint64_t useClock_ = 0;
  std::uint64_t generation_ = 0;
};

// The keysym that types `scalar`: Return for line breaks, Tab, and libxkbcommon's keysym otherwise;
// nullopt for control characters and non-characters without one.
std::optional<std::uint32_t> keysymForScalar(char32_t scalar);

}  // namespace korventa
