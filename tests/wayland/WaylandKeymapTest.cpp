// Which keysyms GNOME types as themselves with a compositor's keymap, read from the keymap text as the
// compositor sends it: the first key and level that carry the keysym decide, and only the first three
// levels are reachable.
#include "platform/wayland/WaylandKeymap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <xkbcommon/xkbcommon.h>

namespace korventa {
namespace {

// The full text of a keymap as a compositor sends it, compiled with the system's XKB data.
QByteArray sentText(xkb_keymap* keymap) {
  char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
  QByteArray result(text);
  std::free(text);
  xkb_keymap_unref(keymap);
  return result;
}

QByteArray layoutText(const char* layout) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_rule_names names{};
  names.layout = layout;
  const QByteArray text = sentText(xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  xkb_context_unref(context);
  return text;
}

QByteArray fixtureText(const char* keymap) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  const QByteArray text =
      sentText(xkb_keymap_new_from_string(context, keymap, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
  xkb_context_unref(context);
  return text;
}

// A keymap where a keysym's first place is a level GNOME cannot reach while a later key has it on a
// reachable one, and keys GNOME does not press.
const char* const kTricky = R"(xkb_keymap {
  xkb_keycodes { minimum = 8; maximum = 400; <AE01> = 10; <AE02> = 11; <AE03> = 12; <LFSH> = 50;
                 <RALT> = 108; <BTNL> = 280; <LAST> = 400; };
  xkb_types { include "complete" };
  xkb_compat { include "complete" };
  xkb_symbols {
    key <AE01> { type = "FOUR_LEVEL", [ 1, exclam, onesuperior, emdash ] };
    key <AE02> { type = "FOUR_LEVEL", [ 2, emdash, twosuperior, questiondown ] };
    key <AE03> { [ 3, section ] };
    key <LFSH> { [ Shift_L ] };
    key <RALT> { type = "ONE_LEVEL", [ ISO_Level3_Shift ] };
    key <BTNL> { [ yen ] };
    key <LAST> { [ cent ] };
    modifier_map Shift { <LFSH> };
    modifier_map Mod5 { <RALT> };
  };
};)";

// The same without a Shift key: GNOME presses the key alone and the first level arrives.
const char* const kNoShift = R"(xkb_keymap {
  xkb_keycodes { minimum = 8; maximum = 255; <AE01> = 10; <AE02> = 11; <AE03> = 12; };
  xkb_types { include "complete" };
  xkb_compat { include "complete" };
  xkb_symbols {
    key <AE01> { [ 1, exclam ] };
    key <AE02> { [ 2, at ] };
    key <AE03> { [ 3, numbersign ] };
  };
};)";

TEST(WaylandKeymap, TellsWhichKeysymsGnomeTypesAsThemselves) {
  const QByteArray us = layoutText("us");
  const QByteArray de = layoutText("de");
  const QByteArray deAndUs = layoutText("de,us");  // two input sources: which one is active is not known
  const QByteArray tricky = fixtureText(kTricky);
  const QByteArray noShift = fixtureText(kNoShift);
  struct Row {
    const char* name;
    const QByteArray& keymap;
    xkb_keysym_t keysym;
    bool typed;
  };
  const Row rows[] = {
      {"us", us, XKB_KEY_a, true},                  // level 0
      {"us", us, XKB_KEY_A, true},                  // level 1, Shift
      {"us", us, XKB_KEY_exclam, true},
      {"us", us, XKB_KEY_EuroSign, true},           // a key of its own in the evdev keymap
      {"us", us, XKB_KEY_adiaeresis, false},        // on no key
      {"us", us, XKB_KEY_ssharp, false},
      {"us", us, XKB_KEY_udiaeresis, false},
      {"de", de, XKB_KEY_adiaeresis, true},
      {"de", de, XKB_KEY_ssharp, true},
      {"de", de, XKB_KEY_Udiaeresis, true},
      {"de", de, XKB_KEY_z, true},
      {"de", de, XKB_KEY_EuroSign, true},           // level 2, AltGr
      {"de", de, XKB_KEY_at, true},
      {"de", de, XKB_KEY_asciitilde, true},
      {"de", de, XKB_KEY_emdash, false},            // level 3 only: "-" would arrive
      {"de", de, XKB_KEY_questiondown, false},      // level 3 only: "ß" would arrive
      {"de", de, 0x1000000 + 0x1F600, false},       // an emoji is on no key
      {"de,us", deAndUs, XKB_KEY_a, true},
      {"de,us", deAndUs, XKB_KEY_at, true},           // AltGr+q in de, Shift+2 in us
      {"de,us", deAndUs, XKB_KEY_adiaeresis, false},  // us would drop it
      {"de,us", deAndUs, XKB_KEY_emdash, false},
      {"tricky", tricky, XKB_KEY_1, true},
      {"tricky", tricky, XKB_KEY_exclam, true},
      {"tricky", tricky, XKB_KEY_twosuperior, true},
      {"tricky", tricky, XKB_KEY_emdash, false},    // first on level 3 of <AE01>, though level 1 of <AE02>
      {"tricky", tricky, XKB_KEY_questiondown, false},
      {"tricky", tricky, XKB_KEY_section, true},
      {"tricky", tricky, XKB_KEY_yen, false},       // evdev code of a mouse button
      {"tricky", tricky, XKB_KEY_cent, false},      // the highest keycode is not searched
      {"tricky", tricky, XKB_KEY_ssharp, false},
      {"noShift", noShift, XKB_KEY_2, true},
      {"noShift", noShift, XKB_KEY_exclam, false},
  };
  for (const Row& row : rows) {
    ASSERT_FALSE(row.keymap.isEmpty()) << row.name;
    const auto keymap = WaylandKeymap::fromKeymapText(row.keymap);
    ASSERT_NE(keymap, nullptr) << row.name;
    EXPECT_EQ(keymap->canType(row.keysym), row.typed) << row.name << " " << std::hex << row.keysym;
  }
  EXPECT_EQ(WaylandKeymap::fromKeymapText("not a keymap"), nullptr);
}

// The keys of a typable keysym are the ones GNOME's choice presses; the rest have none.
TEST(WaylandKeymap, GivesTheKeysOfEveryTypableKeysym) {
  using Press = WaylandKeymap::KeyPress;
  const auto de = WaylandKeymap::fromKeymapText(layoutText("de"));
  ASSERT_NE(de, nullptr);
  constexpr std::int32_t shift = 42;
  constexpr std::int32_t altGr = 84;  // <LVL3>, the first key with ISO_Level3_Shift
  const struct {
    std::uint32_t keysym;
    std::optional<Press> keys;
  } rows[] = {
      {XKB_KEY_z, Press{21, 0}},  // where the US layout has y
      {XKB_KEY_Z, Press{21, shift}},
      {XKB_KEY_udiaeresis, Press{26, 0}},
      {XKB_KEY_ssharp, Press{12, 0}},
      {XKB_KEY_EuroSign, Press{18, altGr}},
      {XKB_KEY_at, Press{16, altGr}},
      {XKB_KEY_emdash, std::nullopt},
      {XKB_KEY_questiondown, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(de->keyPress(row.keysym), row.keys) << std::hex << row.keysym;
  const auto deAndUs = WaylandKeymap::fromKeymapText(layoutText("de,us"));
  ASSERT_NE(deAndUs, nullptr);
  EXPECT_EQ(deAndUs->keyPress(XKB_KEY_adiaeresis), std::nullopt) << "us would drop it";
}

TEST(WaylandKeymap, NoCompositorNoKeymap) {
  EXPECT_EQ(WaylandKeymap::read("/nonexistent/wayland-socket"), nullptr);
}

}  // namespace
}  // namespace korventa
