#pragma once
// The named keys of the supporter's protocol, one row a key, in every numbering a backend needs: the
// name a "key" message carries, the desktop virtual key code (US ANSI numbering) that InputEvent
// carries, the X11/xkb keysym, and the Linux evdev key code (the wlroots virtual keyboard and the
// desktop portal's keycodes). Adding a key is adding its row.
//
// Rows without a name are the modifier keys pressed around a mouse action (ModifierKeyCodes); a
// message cannot name them. `character` marks letters and digits: the portal presses them by keysym,
// so that the desktop finds them wherever the person's layout has them (Ctrl+Z is undo on a German
// keyboard too), and every other key by its evdev code.

#include "platform/InputEventPoster.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace korventa {

struct NamedKey {
  std::string_view name;
  std::uint16_t keyCode = 0;
  std::uint32_t keysym = 0;
  std::uint16_t evdev = 0;
  bool character = false;
};

namespace namedkeys {
constexpr NamedKey key(std::string_view name, std::uint16_t keyCode, std::uint32_t keysym, std::uint16_t evdev) {
  return {name, keyCode, keysym, evdev, false};
}
constexpr NamedKey character(std::string_view name, std::uint16_t keyCode, std::uint32_t keysym,
                             std::uint16_t evdev) {
  return {name, keyCode, keysym, evdev, true};
}
}  // namespace namedkeys

// The 48 keys of the first consoles, then the keys a supporter's browser keeps for itself, sent from the
// console's shortcut buttons (Super alone, Print, F1-F12; consoles that do not know them never send
// them), the rest of a PC keyboard's named keys (agents before them drop these names), and the
// modifiers held around a mouse action.
inline constexpr NamedKey kNamedKeys[] = {
    namedkeys::key("return", 36, XKB_KEY_Return, KEY_ENTER),
    namedkeys::key("backspace", 51, XKB_KEY_BackSpace, KEY_BACKSPACE),
    namedkeys::key("esc", 53, XKB_KEY_Escape, KEY_ESC),
    namedkeys::key("tab", 48, XKB_KEY_Tab, KEY_TAB),
    namedkeys::key("space", 49, XKB_KEY_space, KEY_SPACE),
    namedkeys::key("up", 126, XKB_KEY_Up, KEY_UP),
    namedkeys::key("down", 125, XKB_KEY_Down, KEY_DOWN),
    namedkeys::key("left", 123, XKB_KEY_Left, KEY_LEFT),
    namedkeys::key("right", 124, XKB_KEY_Right, KEY_RIGHT),
    namedkeys::key("delete", 117, XKB_KEY_Delete, KEY_DELETE),
    namedkeys::key("home", 115, XKB_KEY_Home, KEY_HOME),
    namedkeys::key("end", 119, XKB_KEY_End, KEY_END),
    namedkeys::character("a", 0, XKB_KEY_a, KEY_A),
    namedkeys::character("b", 11, XKB_KEY_b, KEY_B),
    namedkeys::character("c", 8, XKB_KEY_c, KEY_C),
    namedkeys::character("d", 2, XKB_KEY_d, KEY_D),
    namedkeys::character("e", 14, XKB_KEY_e, KEY_E),
    namedkeys::character("f", 3, XKB_KEY_f, KEY_F),
    namedkeys::character("g", 5, XKB_KEY_g, KEY_G),
    namedkeys::character("h", 4, XKB_KEY_h, KEY_H),
    namedkeys::character("i", 34, XKB_KEY_i, KEY_I),
    namedkeys::character("j", 38, XKB_KEY_j, KEY_J),
    namedkeys::character("k", 40, XKB_KEY_k, KEY_K),
    namedkeys::character("l", 37, XKB_KEY_l, KEY_L),
    namedkeys::character("m", 46, XKB_KEY_m, KEY_M),
    namedkeys::character("n", 45, XKB_KEY_n, KEY_N),
    namedkeys::character("o", 31, XKB_KEY_o, KEY_O),
    namedkeys::character("p", 35, XKB_KEY_p, KEY_P),
    namedkeys::character("q", 12, XKB_KEY_q, KEY_Q),
    namedkeys::character("r", 15, XKB_KEY_r, KEY_R),
    namedkeys::character("s", 1, XKB_KEY_s, KEY_S),
    namedkeys::character("t", 17, XKB_KEY_t, KEY_T),
    namedkeys::character("u", 32, XKB_KEY_u, KEY_U),
    namedkeys::character("v", 9, XKB_KEY_v, KEY_V),
    namedkeys::character("w", 13, XKB_KEY_w, KEY_W),
    namedkeys::character("x", 7, XKB_KEY_x, KEY_X),
    namedkeys::character("y", 16, XKB_KEY_y, KEY_Y),
    namedkeys::character("z", 6, XKB_KEY_z, KEY_Z),
    namedkeys::character("0", 29, XKB_KEY_0, KEY_0),
    namedkeys::character("1", 18, XKB_KEY_1, KEY_1),
    namedkeys::character("2", 19, XKB_KEY_2, KEY_2),
    namedkeys::character("3", 20, XKB_KEY_3, KEY_3),
    namedkeys::character("4", 21, XKB_KEY_4, KEY_4),
    namedkeys::character("5", 23, XKB_KEY_5, KEY_5),
    namedkeys::character("6", 22, XKB_KEY_6, KEY_6),
    namedkeys::character("7", 26, XKB_KEY_7, KEY_7),
    namedkeys::character("8", 28, XKB_KEY_8, KEY_8),
    namedkeys::character("9", 25, XKB_KEY_9, KEY_9),
    namedkeys::key("super", ModifierKeyCodes::command, XKB_KEY_Super_L, KEY_LEFTMETA),
    namedkeys::key("print", 105, XKB_KEY_Print, KEY_SYSRQ),
    namedkeys::key("f1", 122, XKB_KEY_F1, KEY_F1),
    namedkeys::key("f2", 120, XKB_KEY_F2, KEY_F2),
    namedkeys::key("f3", 99, XKB_KEY_F3, KEY_F3),
    namedkeys::key("f4", 118, XKB_KEY_F4, KEY_F4),
    namedkeys::key("f5", 96, XKB_KEY_F5, KEY_F5),
    namedkeys::key("f6", 97, XKB_KEY_F6, KEY_F6),
    namedkeys::key("f7", 98, XKB_KEY_F7, KEY_F7),
    namedkeys::key("f8", 100, XKB_KEY_F8, KEY_F8),
    namedkeys::key("f9", 101, XKB_KEY_F9, KEY_F9),
    namedkeys::key("f10", 109, XKB_KEY_F10, KEY_F10),
    namedkeys::key("f11", 103, XKB_KEY_F11, KEY_F11),
    namedkeys::key("f12", 111, XKB_KEY_F12, KEY_F12),
    namedkeys::key("pageup", 116, XKB_KEY_Prior, KEY_PAGEUP),
    namedkeys::key("pagedown", 121, XKB_KEY_Next, KEY_PAGEDOWN),
    namedkeys::key("insert", 114, XKB_KEY_Insert, KEY_INSERT),
    namedkeys::key("menu", 110, XKB_KEY_Menu, KEY_COMPOSE),
    namedkeys::key("pause", 113, XKB_KEY_Pause, KEY_PAUSE),
    namedkeys::key("scrolllock", 107, XKB_KEY_Scroll_Lock, KEY_SCROLLLOCK),
    namedkeys::key("capslock", 57, XKB_KEY_Caps_Lock, KEY_CAPSLOCK),
    namedkeys::key("numlock", 71, XKB_KEY_Num_Lock, KEY_NUMLOCK),
    namedkeys::key("", ModifierKeyCodes::shift, XKB_KEY_Shift_L, KEY_LEFTSHIFT),
    namedkeys::key("", ModifierKeyCodes::option, XKB_KEY_Alt_L, KEY_LEFTALT),
    namedkeys::key("", ModifierKeyCodes::control, XKB_KEY_Control_L, KEY_LEFTCTRL),
};

// The row of a desktop key code; nullptr for a code outside the named keys.
constexpr const NamedKey* namedKeyForCode(std::uint16_t keyCode) {
  for (const NamedKey& key : kNamedKeys) {
    if (key.keyCode == keyCode) return &key;
  }
  return nullptr;
}

// The modifier keys that a mask of InputFlags holds, as desktop key codes in press order: Super, Alt,
// Control, Shift.
inline std::vector<std::uint16_t> modifierKeyCodesFor(std::uint64_t flags) {
  std::vector<std::uint16_t> keys;
  if (flags & InputFlags::command) keys.push_back(ModifierKeyCodes::command);
  if (flags & InputFlags::option) keys.push_back(ModifierKeyCodes::option);
  if (flags & InputFlags::control) keys.push_back(ModifierKeyCodes::control);
  if (flags & InputFlags::shift) keys.push_back(ModifierKeyCodes::shift);
  return keys;
}

}  // namespace korventa
