/*
 * Builds the XKB keymap text for the virtual keyboard and finds the key that types a character. A
 * fixed US part is always there, and a row of slots takes other characters as they come up. A
 * caller asks strokeFor() first and, if that finds nothing, bind(), which gives a slot to the
 * character and raises the generation; the result of text() must then be sent again before the
 * slot's key is pressed. noteUse() refreshes the ages by which bind() chooses a slot.
 */
#include "platform/wayland/WlrKeymap.h"

#include "platform/wayland/WlrInputMapping.h"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <sstream>

namespace korventa {

namespace {

// One key and its symbols without and with Shift. A zero in shifted matches no character in
// strokeFor(), because keysymForScalar() gives nullopt rather than NoSymbol, which is zero.
struct FixedKey {
  std::uint32_t key;
  std::uint32_t plain;
  std::uint32_t shifted;  // 0: one level
};

// A US (ANSI) keyboard by evdev code.
constexpr std::array kFixedKeys{
    FixedKey{1, XKB_KEY_Escape, 0},
    FixedKey{2, XKB_KEY_1, XKB_KEY_exclam},        FixedKey{3, XKB_KEY_2, XKB_KEY_at},
    FixedKey{4, XKB_KEY_3, XKB_KEY_numbersign},    FixedKey{5, XKB_KEY_4, XKB_KEY_dollar},
    FixedKey{6, XKB_KEY_5, XKB_KEY_percent},       FixedKey{7, XKB_KEY_6, XKB_KEY_asciicircum},
    FixedKey{8, XKB_KEY_7, XKB_KEY_ampersand},     FixedKey{9, XKB_KEY_8, XKB_KEY_asterisk},
    FixedKey{10, XKB_KEY_9, XKB_KEY_parenleft},    FixedKey{11, XKB_KEY_0, XKB_KEY_parenright},
    FixedKey{12, XKB_KEY_minus, XKB_KEY_underscore}, FixedKey{13, XKB_KEY_equal, XKB_KEY_plus},
    FixedKey{14, XKB_KEY_BackSpace, 0},            FixedKey{15, XKB_KEY_Tab, 0},
    FixedKey{16, XKB_KEY_q, XKB_KEY_Q}, FixedKey{17, XKB_KEY_w, XKB_KEY_W}, FixedKey{18, XKB_KEY_e, XKB_KEY_E},
    FixedKey{19, XKB_KEY_r, XKB_KEY_R}, FixedKey{20, XKB_KEY_t, XKB_KEY_T}, FixedKey{21, XKB_KEY_y, XKB_KEY_Y},
    FixedKey{22, XKB_KEY_u, XKB_KEY_U}, FixedKey{23, XKB_KEY_i, XKB_KEY_I}, FixedKey{24, XKB_KEY_o, XKB_KEY_O},
    FixedKey{25, XKB_KEY_p, XKB_KEY_P},
    FixedKey{26, XKB_KEY_bracketleft, XKB_KEY_braceleft}, FixedKey{27, XKB_KEY_bracketright, XKB_KEY_braceright},
    FixedKey{28, XKB_KEY_Return, 0},
    FixedKey{29, XKB_KEY_Control_L, 0},
    FixedKey{30, XKB_KEY_a, XKB_KEY_A}, FixedKey{31, XKB_KEY_s, XKB_KEY_S}, FixedKey{32, XKB_KEY_d, XKB_KEY_D},
    FixedKey{33, XKB_KEY_f, XKB_KEY_F}, FixedKey{34, XKB_KEY_g, XKB_KEY_G}, FixedKey{35, XKB_KEY_h, XKB_KEY_H},
    FixedKey{36, XKB_KEY_j, XKB_KEY_J}, FixedKey{37, XKB_KEY_k, XKB_KEY_K}, FixedKey{38, XKB_KEY_l, XKB_KEY_L},
    FixedKey{39, XKB_KEY_semicolon, XKB_KEY_colon}, FixedKey{40, XKB_KEY_apostrophe, XKB_KEY_quotedbl},
    FixedKey{41, XKB_KEY_grave, XKB_KEY_asciitilde},
    FixedKey{42, XKB_KEY_Shift_L, 0},
    FixedKey{43, XKB_KEY_backslash, XKB_KEY_bar},
    FixedKey{44, XKB_KEY_z, XKB_KEY_Z}, FixedKey{45, XKB_KEY_x, XKB_KEY_X}, FixedKey{46, XKB_KEY_c, XKB_KEY_C},
    FixedKey{47, XKB_KEY_v, XKB_KEY_V}, FixedKey{48, XKB_KEY_b, XKB_KEY_B}, FixedKey{49, XKB_KEY_n, XKB_KEY_N},
    FixedKey{50, XKB_KEY_m, XKB_KEY_M},
    FixedKey{51, XKB_KEY_comma, XKB_KEY_less}, FixedKey{52, XKB_KEY_period, XKB_KEY_greater},
    FixedKey{53, XKB_KEY_slash, XKB_KEY_question},
    FixedKey{56, XKB_KEY_Alt_L, 0},
    FixedKey{57, XKB_KEY_space, 0},
    FixedKey{58, XKB_KEY_Caps_Lock, 0},
    FixedKey{59, XKB_KEY_F1, 0}, FixedKey{60, XKB_KEY_F2, 0}, FixedKey{61, XKB_KEY_F3, 0}, FixedKey{62, XKB_KEY_F4, 0},
    FixedKey{63, XKB_KEY_F5, 0}, FixedKey{64, XKB_KEY_F6, 0}, FixedKey{65, XKB_KEY_F7, 0}, FixedKey{66, XKB_KEY_F8, 0},
    FixedKey{67, XKB_KEY_F9, 0}, FixedKey{68, XKB_KEY_F10, 0},
    FixedKey{69, XKB_KEY_Num_Lock, 0}, FixedKey{70, XKB_KEY_Scroll_Lock, 0},
    FixedKey{87, XKB_KEY_F11, 0}, FixedKey{88, XKB_KEY_F12, 0},
    FixedKey{99, XKB_KEY_Print, 0},
    FixedKey{102, XKB_KEY_Home, 0}, FixedKey{103, XKB_KEY_Up, 0}, FixedKey{104, XKB_KEY_Prior, 0},
    FixedKey{105, XKB_KEY_Left, 0}, FixedKey{106, XKB_KEY_Right, 0}, FixedKey{107, XKB_KEY_End, 0},
    FixedKey{108, XKB_KEY_Down, 0}, FixedKey{109, XKB_KEY_Next, 0}, FixedKey{110, XKB_KEY_Insert, 0},
    FixedKey{111, XKB_KEY_Delete, 0}, FixedKey{119, XKB_KEY_Pause, 0},
    FixedKey{125, XKB_KEY_Super_L, 0}, FixedKey{127, XKB_KEY_Menu, 0},
};

// XKB keycodes are evdev codes plus 8, so evdev 30 is named I38, in angle brackets. The sections
// of text() refer to keys by this name, so they must all build it here.
std::string keyName(std::uint32_t key) { return "<I" + std::to_string(key + 8) + ">"; }

// NoSymbol is itself valid in a keymap, so a keysym without a name leaves its key empty instead of
// breaking the whole text.
std::string keysymName(std::uint32_t keysym) {
  char name[64] = {};
  if (xkb_keysym_get_name(keysym, name, sizeof name) <= 0) return "NoSymbol";
  return name;
}

}  // namespace

// Line feed and carriage return both become Return, so the two typed one after the other give two
// Returns. Other control characters are refused, among them Escape (0x1b), DEL and U+0080 to
// U+009F.
std::optional<std::uint32_t> keysymForScalar(char32_t scalar) {
  if (scalar == U'\n' || scalar == U'\r') return XKB_KEY_Return;
  if (scalar == U'\t') return XKB_KEY_Tab;
  if (scalar < 0x20 || (scalar >= 0x7f && scalar < 0xa0)) return std::nullopt;
  const xkb_keysym_t sym = xkb_utf32_to_keysym(scalar);
  if (sym == XKB_KEY_NoSymbol) return std::nullopt;
  return sym;
}

WlrKeymap::WlrKeymap(int slotCount) {
  // There is at least one slot, even for a count of 0 or below. The slots' key codes run on
  // without gaps from kFirstSlotKey.
  const int count = std::clamp(slotCount, 1, kMaxSlots);
  for (int i = 0; i < count; ++i) slots_.push_back(Slot{kFirstSlotKey + static_cast<std::uint32_t>(i)});
}

std::optional<WlrKeyStroke> WlrKeymap::strokeFor(char32_t scalar) const {
  const std::optional<std::uint32_t> sym = keysymForScalar(scalar);
  if (!sym) return std::nullopt;
  // The fixed part comes first, so a character it has never needs a slot: 'A' is not the plain
  // symbol of key 30 but its shifted one, and gives key 30 with Shift.
  for (const FixedKey& fixed : kFixedKeys) {
    if (fixed.plain == *sym) return WlrKeyStroke{fixed.key, false};
    if (fixed.shifted == *sym) return WlrKeyStroke{fixed.key, true};
  }
  for (const Slot& slot : slots_) {
    if (slot.keysym == *sym) return WlrKeyStroke{slot.key, false};
  }
  return std::nullopt;
}

std::optional<WlrKeyStroke> WlrKeymap::bind(char32_t scalar, const std::set<std::uint32_t>& held) {
  const std::optional<std::uint32_t> sym = keysymForScalar(scalar);
  if (!sym) return std::nullopt;
  Slot* chosen = nullptr;
  // Picks the slot with the lowest lastUse among those not held; on a tie the first one wins. With
  // ages 5, 2 and 9 and the second slot held, the first is chosen. Its old character is lost and
  // must be bound again when it is next typed.
  for (Slot& slot : slots_) {
    if (held.count(slot.key) > 0) continue;
    if (!chosen || slot.lastUse < chosen->lastUse) chosen = &slot;
  }
  if (!chosen) return std::nullopt;
  chosen->keysym = *sym;
  chosen->scalar = scalar;
  // The clock is raised before it is stored, so the slot becomes the newest of all and the last to
  // be taken again.
  chosen->lastUse = ++useClock_;
  ++generation_;
  return WlrKeyStroke{chosen->key, false};
}

// A key that belongs to no slot changes nothing, so callers may pass the key of any stroke.
void WlrKeymap::noteUse(std::uint32_t key) {
  for (Slot& slot : slots_) {
    if (slot.key == key) slot.lastUse = ++useClock_;
  }
}

// Knows only the left-hand modifiers that the mapping presses; another key gives 0, which
// sendKey() takes as no change of state. The bits must agree with the modifier_map lines in
// text().
std::uint32_t WlrKeymap::modifierMaskOf(std::uint32_t key) {
  switch (key) {
    case WlrEvdev::leftShift: return WlrModifierMask::shift;
    case WlrEvdev::leftControl: return WlrModifierMask::control;
    case WlrEvdev::leftAlt: return WlrModifierMask::alt;
    case WlrEvdev::leftMeta: return WlrModifierMask::super;
    default: return 0;
  }
}

std::string WlrKeymap::text() const {
  std::ostringstream out;
  out << "xkb_keymap {\n"
      << "xkb_keycodes \"korventa\" {\n  minimum = 8;\n  maximum = 255;\n";
  for (const FixedKey& fixed : kFixedKeys) out << "  " << keyName(fixed.key) << " = " << fixed.key + 8 << ";\n";
  // Every slot gets a keycode, bound or not; the symbols section below leaves out those whose
  // keysym is still 0.
  for (const Slot& slot : slots_) out << "  " << keyName(slot.key) << " = " << slot.key + 8 << ";\n";
  out << "};\n"
      << "xkb_types \"korventa\" { include \"complete\" };\n"
      << "xkb_compatibility \"korventa\" { include \"complete\" };\n"
      << "xkb_symbols \"korventa\" {\n";
  for (const FixedKey& fixed : kFixedKeys) {
    out << "  key " << keyName(fixed.key) << " { [ " << keysymName(fixed.plain);
    if (fixed.shifted != 0) out << ", " << keysymName(fixed.shifted);
    out << " ] };\n";
  }
  for (const Slot& slot : slots_) {
    if (slot.keysym != 0) out << "  key " << keyName(slot.key) << " { [ " << keysymName(slot.keysym) << " ] };\n";
  }
  // Ties the keys to the real modifiers, with Alt on Mod1 and Super on Mod4. Without these lines
  // the keys would have symbols but would not count as those modifiers.
  out << "  modifier_map Shift { " << keyName(WlrEvdev::leftShift) << " };\n"
      << "  modifier_map Control { " << keyName(WlrEvdev::leftControl) << " };\n"
      << "  modifier_map Mod1 { " << keyName(WlrEvdev::leftAlt) << " };\n"
      << "  modifier_map Mod4 { " << keyName(WlrEvdev::leftMeta) << " };\n"
      << "};\n"
      << "};\n";
  return out.str();
}

}  // namespace korventa
