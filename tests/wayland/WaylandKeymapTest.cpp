// Which keysyms a compositor's keymap can type, read from the keymap text as the compositor sends it.
#include "platform/wayland/WaylandKeymap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <xkbcommon/xkbcommon.h>

namespace korventa {
namespace {

// The keymap text of an XKB layout, compiled by libxkbcommon as a compositor would.
QByteArray keymapText(const char* layout) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_rule_names names{};
  names.layout = layout;
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
  QByteArray result(text);
  std::free(text);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  return result;
}

TEST(WaylandKeymap, TellsWhichCharactersTheLayoutHas) {
  struct Row {
    const char* layout;
    xkb_keysym_t keysym;
    bool has;
  };
  const Row rows[] = {
      {"us", XKB_KEY_a, true},           {"us", XKB_KEY_A, true},          {"us", XKB_KEY_exclam, true},
      {"us", XKB_KEY_adiaeresis, false}, {"us", XKB_KEY_ssharp, false},    {"us", XKB_KEY_udiaeresis, false},
      {"de", XKB_KEY_adiaeresis, true},  {"de", XKB_KEY_ssharp, true},     {"de", XKB_KEY_EuroSign, true},
      {"de", XKB_KEY_z, true},           {"de", 0x1000000 + 0x1F600, false},  // an emoji is on no key
  };
  for (const Row& row : rows) {
    const QByteArray text = keymapText(row.layout);
    ASSERT_FALSE(text.isEmpty()) << row.layout;
    const auto keymap = WaylandKeymap::fromKeymapText(text);
    ASSERT_NE(keymap, nullptr) << row.layout;
    EXPECT_EQ(keymap->has(row.keysym), row.has) << row.layout << " " << std::hex << row.keysym;
  }
  EXPECT_EQ(WaylandKeymap::fromKeymapText("not a keymap"), nullptr);
}

TEST(WaylandKeymap, NoCompositorNoKeymap) {
  EXPECT_EQ(WaylandKeymap::read("/nonexistent/wayland-socket"), nullptr);
}

}  // namespace
}  // namespace korventa
