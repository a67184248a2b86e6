// The uploaded keymap types any text: each character's stroke, pressed in the compiled keymap as a
// client compiles it, gives that character back; slots are reused least recently used first.
#include "platform/wayland/WlrKeymap.h"

#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <QList>
#include <QString>

#include <set>
#include <string>
#include <vector>

namespace korventa {
namespace {

// What a client reads from one stroke under `text`: the character of the key with Shift as needed.
char32_t typedBy(const std::string& text, const WlrKeyStroke& stroke) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
  char32_t result = 0;
  if (keymap) {
    xkb_state* state = xkb_state_new(keymap);
    const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    xkb_state_update_mask(state, stroke.withShift ? 1u << shift : 0, 0, 0, 0, 0, 0);
    result = xkb_state_key_get_utf32(state, stroke.key + 8);
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return result;
}

// Types `text` through `keymap` as the poster does and returns what a client reads.
QString typeThrough(WlrKeymap& keymap, const QString& text) {
  QString typed;
  for (char32_t c : text.toUcs4()) {
    std::optional<WlrKeyStroke> stroke = keymap.strokeFor(c);
    if (!stroke) stroke = keymap.bind(c, {});
    if (!stroke) continue;
    keymap.noteUse(stroke->key);
    const char32_t got = typedBy(keymap.text(), *stroke);
    typed += QString::fromUcs4(&got, 1);
  }
  return typed;
}

TEST(WlrKeymap, AnyTextIsTypedWhole) {
  const std::vector<QString> texts{
      QStringLiteral("Grüße €"),
      QStringLiteral("The quick brown fox jumps over the lazy dog 0123456789"),
      QStringLiteral("~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./"),
      QStringLiteral("äöüÄÖÜß ẞ éèêñçø Æ"),
      QStringLiteral("Здравствуйте, Ελληνικά, עברית, العربية"),
      QStringLiteral("日本語の入力 한국어 中文"),
      QStringLiteral("😀🎉 ∑∞≠ ½ ™ © ®"),
  };
  for (const QString& text : texts) {
    WlrKeymap keymap;
    EXPECT_EQ(typeThrough(keymap, text), text);
  }
}

TEST(WlrKeymap, PlainUsTextNeedsNoNewKeymap) {
  WlrKeymap keymap;
  const QString ascii = QStringLiteral("Hello, World! 42 ~`{}");
  for (char32_t c : ascii.toUcs4()) EXPECT_TRUE(keymap.strokeFor(c)) << static_cast<unsigned>(c);
  EXPECT_EQ(typeThrough(keymap, ascii), ascii);
  EXPECT_EQ(keymap.generation(), 0u);
  // Capitals and shifted symbols use the fixed keys with Shift.
  EXPECT_EQ(keymap.strokeFor(U'A'), (WlrKeyStroke{30, true}));
  EXPECT_EQ(keymap.strokeFor(U'a'), (WlrKeyStroke{30, false}));
  EXPECT_EQ(keymap.strokeFor(U'!'), (WlrKeyStroke{2, true}));
  EXPECT_EQ(keymap.strokeFor(U'\n'), (WlrKeyStroke{28, false}));
  EXPECT_EQ(keymap.strokeFor(U'\t'), (WlrKeyStroke{15, false}));
}

TEST(WlrKeymap, BoundCharactersStayUntilTheirSlotIsTheLeastRecentlyUsed) {
  WlrKeymap keymap(3);
  ASSERT_EQ(keymap.slotCount(), 3);
  const auto ae = keymap.bind(U'ä', {});
  const auto oe = keymap.bind(U'ö', {});
  const auto ue = keymap.bind(U'ü', {});
  ASSERT_TRUE(ae && oe && ue);
  EXPECT_EQ(keymap.generation(), 3u);
  EXPECT_EQ(keymap.strokeFor(U'ä'), ae);  // typing it again needs no new keymap
  keymap.noteUse(ae->key);                 // ä is now the most recently used
  const auto sz = keymap.bind(U'ß', {});
  ASSERT_TRUE(sz);
  EXPECT_EQ(sz->key, oe->key);  // ö's slot was the least recently used
  EXPECT_FALSE(keymap.strokeFor(U'ö'));
  EXPECT_EQ(keymap.strokeFor(U'ä'), ae);
  EXPECT_EQ(typedBy(keymap.text(), *sz), U'ß');
}

TEST(WlrKeymap, HeldSlotsAreNeverReboundAndControlCharactersHaveNoKey) {
  WlrKeymap keymap(2);
  const auto first = keymap.bind(U'€', {});
  const auto second = keymap.bind(U'£', {});
  ASSERT_TRUE(first && second);
  const auto third = keymap.bind(U'¥', {first->key});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->key, second->key);
  EXPECT_FALSE(keymap.bind(U'¢', {first->key, second->key}));
  for (char32_t control : {U'\0', U'\x1b', U'\x7f', U'\x85'}) {
    EXPECT_FALSE(keymap.strokeFor(control)) << static_cast<unsigned>(control);
    EXPECT_FALSE(keymap.bind(control, {})) << static_cast<unsigned>(control);
  }
}

TEST(WlrKeymap, SlotKeysStayWithinXKeycodes) {
  WlrKeymap keymap;
  EXPECT_EQ(keymap.slotCount(), WlrKeymap::kMaxSlots);
  std::set<std::uint32_t> keys;
  for (int i = 0; i < WlrKeymap::kMaxSlots; ++i) {
    const auto stroke = keymap.bind(static_cast<char32_t>(0x4e00 + i), {});
    ASSERT_TRUE(stroke);
    EXPECT_GE(stroke->key, WlrKeymap::kFirstSlotKey);
    EXPECT_LE(stroke->key + 8, 255u);
    keys.insert(stroke->key);
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(WlrKeymap::kMaxSlots));
  // With every slot bound the keymap still compiles and types each of them.
  for (int i = 0; i < WlrKeymap::kMaxSlots; i += 29) {
    const char32_t c = static_cast<char32_t>(0x4e00 + i);
    const auto stroke = keymap.strokeFor(c);
    ASSERT_TRUE(stroke);
    EXPECT_EQ(typedBy(keymap.text(), *stroke), c);
  }
}

}  // namespace
}  // namespace korventa
