// The wlroots input mapping as tables: pointer positions, buttons, wheel steps with their carried
// remainder, named keys and modifiers.
#include "platform/wayland/WlrConnection.h"
#include "platform/wayland/WlrInputMapping.h"
#include "platform/wayland/WlrKeymap.h"

#include <gtest/gtest.h>

#include <QSize>

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace korventa {
namespace {

using Type = InputEvent::Type;

// Feeds desktop input values to the mapping functions and compares the results with tables; no
// compositor is needed. Positions, button events, wheel pixels and output modes are checked as
// plain numbers. Keys and modifiers go a step further: the text of a WlrKeymap is compiled with
// xkbcommon through CompiledKeymap, so a key number passes only if a client reading that keymap
// would get the expected keysym or modifier bit. The tests share no state, and wheel remainders
// live in steppers made afresh for each row.
TEST(WlrInputMapping, PositionsBecomeAbsoluteMotionWithinTheOutput) {
  struct Case {
    QPointF position;
    QSize output;
    // Empty when no motion can be computed: a coordinate that is NaN, or an output without size.
    // NaN needs its own rows because it compares false with both edges, so clamping alone may let
    // it through.
    std::optional<WlrAbsoluteMotion> expected;
  };
  // Expected values count in fractions of a pixel, s to each pixel, with the output size in the
  // same unit. So 200.25 becomes 200 * s + s / 4, which is exact only while kSubpixelSteps is
  // divisible by four.
  constexpr std::uint32_t s = kSubpixelSteps;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases{
      {{0, 0}, {1920, 1080}, WlrAbsoluteMotion{0, 0, 1920 * s, 1080 * s}},
      {{640, 720}, {1920, 1080}, WlrAbsoluteMotion{640 * s, 720 * s, 1920 * s, 1080 * s}},
      {{100.5, 200.25}, {1280, 720}, WlrAbsoluteMotion{100 * s + s / 2, 200 * s + s / 4, 1280 * s, 720 * s}},
      // Outside the output: clamped to its edges.
      {{3072, 720}, {1920, 1080}, WlrAbsoluteMotion{1920 * s, 720 * s, 1920 * s, 1080 * s}},
      {{-5, -1e9}, {1920, 1080}, WlrAbsoluteMotion{0, 0, 1920 * s, 1080 * s}},
      {{nan, 10}, {1920, 1080}, std::nullopt},
      {{10, nan}, {1920, 1080}, std::nullopt},
      {{10, 10}, {0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(absoluteMotion(c.position, c.output.width(), c.output.height()), c.expected)
        << c.position.x() << "," << c.position.y();
  }
}

TEST(WlrInputMapping, MouseEventsPressTheirEvdevButton) {
  const std::vector<std::pair<Type, std::optional<WlrButtonAction>>> cases{
      {Type::leftMouseDown, WlrButtonAction{0x110, true}},  {Type::leftMouseUp, WlrButtonAction{0x110, false}},
      {Type::rightMouseDown, WlrButtonAction{0x111, true}}, {Type::rightMouseUp, WlrButtonAction{0x111, false}},
      {Type::mouseMoved, std::nullopt},                     {Type::leftMouseDragged, std::nullopt},
      {Type::middleMouseDown, WlrButtonAction{0x112, true}}, {Type::middleMouseUp, WlrButtonAction{0x112, false}},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(buttonAction(type), expected) << static_cast<int>(type);
}

TEST(WlrInputMapping, WheelPixelsBecomeStepsWithTheRemainderCarried) {
  // One sequence per row, fed to a fresh stepper: pixels in, steps out (Wayland's sign: down positive).
  struct Case {
    const char* name;
    std::vector<std::int32_t> pixels;
    std::vector<int> steps;
  };
  // A step is 100 pixels. For {150, 50}, 150 gives one step and carries 50, and the next 50
  // completes the second. For {90, -20, -80}, the turn drops the 90, so -20 and -80 add up to a
  // full step the other way; with the 90 kept, the sum would be -10 and no step. 8000 pixels would
  // be 80 steps: 50 are sent and the other 30 are forgotten, so the following 100 gives only -1.
  // The smallest 32-bit value has no positive counterpart, so it must not be negated in 32 bits.
  const std::vector<Case> cases{
      {"one notch up", {100}, {-1}},
      {"one notch down", {-100}, {1}},
      {"small deltas add up", {40, 40, 40}, {0, 0, -1}},
      {"remainder carried past a step", {150, 50}, {-1, -1}},
      {"change of direction drops the remainder", {90, -20, -80}, {0, 0, 1}},
      {"capped per event", {100 * 80}, {-50}},
      {"cap keeps no backlog", {100 * 80, 100}, {-50, -1}},
      {"huge amounts", {std::numeric_limits<std::int32_t>::min()}, {50}},
  };
  for (const Case& c : cases) {
    // One stepper per axis lets both run the same row, each starting without a remainder.
    WlrWheelSteps vertical;
    WlrWheelSteps horizontal;
    std::vector<int> gotVertical;
    std::vector<int> gotHorizontal;
    for (std::int32_t p : c.pixels) {
      gotVertical.push_back(vertical.vertical(p));
      gotHorizontal.push_back(horizontal.horizontal(p));
    }
    EXPECT_EQ(gotVertical, c.steps) << c.name;
    EXPECT_EQ(gotHorizontal, c.steps) << c.name << " (horizontal)";
  }
}

TEST(WlrInputMapping, AxesCarrySeparately) {
  // A single stepper must keep two remainders. If the axes shared one, each call here would
  // reverse the direction and drop what was carried, and the last two calls would give 0 instead
  // of a step.
  WlrWheelSteps steps;
  EXPECT_EQ(steps.vertical(60), 0);
  EXPECT_EQ(steps.horizontal(-60), 0);
  EXPECT_EQ(steps.vertical(60), -1);
  EXPECT_EQ(steps.horizontal(-60), 1);
}

// Compiles the uploaded keymap as a client would.
struct CompiledKeymap {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = nullptr;
  explicit CompiledKeymap(const std::string& text) {
    // Null when the text does not compile, so tests assert on keymap before they call keysym().
    keymap = xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  ~CompiledKeymap() {
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
  }
  // The keysym of evdev key `key` with the given modifiers depressed.
  xkb_keysym_t keysym(std::uint32_t key, std::uint32_t depressed = 0) const {
    // A new state for each lookup keeps modifiers of an earlier one from leaking in.
    xkb_state* state = xkb_state_new(keymap);
    xkb_state_update_mask(state, depressed, 0, 0, 0, 0, 0);
    // XKB keycodes are evdev codes plus 8; the same offset applies wherever a key goes into an xkb
    // state.
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, key + 8);
    xkb_state_unref(state);
    return sym;
  }
};

TEST(WlrInputMapping, EveryNamedKeyGivesItsKeysymInTheUploadedKeymap) {
  const std::vector<std::pair<std::uint16_t, xkb_keysym_t>> named{
      {36, XKB_KEY_Return}, {51, XKB_KEY_BackSpace}, {53, XKB_KEY_Escape}, {48, XKB_KEY_Tab},
      {49, XKB_KEY_space},  {126, XKB_KEY_Up},       {125, XKB_KEY_Down},  {123, XKB_KEY_Left},
      {124, XKB_KEY_Right}, {117, XKB_KEY_Delete},   {115, XKB_KEY_Home},  {119, XKB_KEY_End},
      {0, XKB_KEY_a},  {11, XKB_KEY_b}, {8, XKB_KEY_c},  {2, XKB_KEY_d},  {14, XKB_KEY_e}, {3, XKB_KEY_f},
      {5, XKB_KEY_g},  {4, XKB_KEY_h},  {34, XKB_KEY_i}, {38, XKB_KEY_j}, {40, XKB_KEY_k}, {37, XKB_KEY_l},
      {46, XKB_KEY_m}, {45, XKB_KEY_n}, {31, XKB_KEY_o}, {35, XKB_KEY_p}, {12, XKB_KEY_q}, {15, XKB_KEY_r},
      {1, XKB_KEY_s},  {17, XKB_KEY_t}, {32, XKB_KEY_u}, {9, XKB_KEY_v},  {13, XKB_KEY_w}, {7, XKB_KEY_x},
      {16, XKB_KEY_y}, {6, XKB_KEY_z},
      {29, XKB_KEY_0}, {18, XKB_KEY_1}, {19, XKB_KEY_2}, {20, XKB_KEY_3}, {21, XKB_KEY_4}, {23, XKB_KEY_5},
      {22, XKB_KEY_6}, {26, XKB_KEY_7}, {28, XKB_KEY_8}, {25, XKB_KEY_9},
      {55, XKB_KEY_Super_L}, {105, XKB_KEY_Print},
      {122, XKB_KEY_F1}, {120, XKB_KEY_F2}, {99, XKB_KEY_F3},   {118, XKB_KEY_F4},  {96, XKB_KEY_F5},   {97, XKB_KEY_F6},
      {98, XKB_KEY_F7},  {100, XKB_KEY_F8}, {101, XKB_KEY_F9},  {109, XKB_KEY_F10}, {103, XKB_KEY_F11}, {111, XKB_KEY_F12},
      {116, XKB_KEY_Prior}, {121, XKB_KEY_Next}, {114, XKB_KEY_Insert}, {110, XKB_KEY_Menu}, {113, XKB_KEY_Pause},
      {107, XKB_KEY_Scroll_Lock}, {57, XKB_KEY_Caps_Lock}, {71, XKB_KEY_Num_Lock},
      // the modifiers held around a mouse action
      {56, XKB_KEY_Shift_L}, {58, XKB_KEY_Alt_L}, {59, XKB_KEY_Control_L},
  };
  ASSERT_EQ(named.size(), 73u);
  const CompiledKeymap compiled(WlrKeymap().text());
  ASSERT_NE(compiled.keymap, nullptr);
  for (const auto& [code, sym] : named) {
    const std::optional<std::uint32_t> key = evdevKeyForKeyCode(code);
    ASSERT_TRUE(key) << code;
    EXPECT_EQ(compiled.keysym(*key), sym) << "desktop key " << code;
  }
  for (std::uint16_t unknown : {10, 24, 27, 50, 76, 200, 0xffff}) EXPECT_FALSE(evdevKeyForKeyCode(unknown)) << unknown;
}

TEST(WlrInputMapping, ModifierFlagsHoldTheirKeysWithTheKeymapsModifierBits) {
  using namespace InputFlags;
  const std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>> cases{
      {0, {}},
      {shift, {WlrEvdev::leftShift}},
      {command | option, {WlrEvdev::leftMeta, WlrEvdev::leftAlt}},
      {command | option | control | shift,
       {WlrEvdev::leftMeta, WlrEvdev::leftAlt, WlrEvdev::leftControl, WlrEvdev::leftShift}},
  };
  // The vectors are compared in order, so the keys must come out as Meta, Alt, Control, Shift
  // however the flags were combined.
  for (const auto& [flags, keys] : cases) EXPECT_EQ(modifierKeysFor(flags), keys) << flags;

  // The bits sent with the modifier state are the ones the keymap gives those keys.
  const CompiledKeymap compiled(WlrKeymap().text());
  ASSERT_NE(compiled.keymap, nullptr);
  const std::vector<std::pair<std::uint32_t, const char*>> modifiers{
      {WlrEvdev::leftShift, XKB_MOD_NAME_SHIFT}, {WlrEvdev::leftControl, XKB_MOD_NAME_CTRL},
      {WlrEvdev::leftAlt, XKB_MOD_NAME_ALT},     {WlrEvdev::leftMeta, XKB_MOD_NAME_LOGO}};
  for (const auto& [key, name] : modifiers) {
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(compiled.keymap, name);
    ASSERT_NE(index, XKB_MOD_INVALID) << name;
    // xkb gives a modifier's index while the mask holds bits, hence the shift: index 2 would be
    // mask 4.
    EXPECT_EQ(WlrKeymap::modifierMaskOf(key), 1u << index) << name;
    // Pressing the key sets that modifier in a client's state.
    xkb_state* state = xkb_state_new(compiled.keymap);
    xkb_state_update_key(state, key + 8, XKB_KEY_DOWN);
    EXPECT_EQ(xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED), 1u << index) << name;
    xkb_state_unref(state);
  }
  // Key 30 types a letter, so it must add no modifier bit.
  EXPECT_EQ(WlrKeymap::modifierMaskOf(30), 0u);
}

TEST(WlrOutputGeometry, LogicalSizeWithoutXdgOutputIsTheModeScaledAndTurned) {
  struct Case {
    int modeWidth, modeHeight, scale, transform;
    QSize expected;
  };
  // Odd transforms are quarter turns and swap the sides: 2560x1600 at scale 2 is 1280x800, and
  // transform 7 makes it 800x1280. Scale 0 would otherwise divide by zero.
  const std::vector<Case> cases{
      {1920, 1080, 1, 0, {1920, 1080}},
      {3840, 2160, 2, 0, {1920, 1080}},
      {1920, 1080, 1, 1, {1080, 1920}},  // 90 degrees
      {1920, 1080, 1, 2, {1920, 1080}},  // 180 degrees
      {2560, 1600, 2, 7, {800, 1280}},   // flipped and 270 degrees
      {1280, 720, 0, 0, {1280, 720}},    // a scale of 0 counts as 1
  };
  for (const Case& c : cases) {
    int width = 0, height = 0;
    logicalSizeFromMode(c.modeWidth, c.modeHeight, c.scale, c.transform, &width, &height);
    EXPECT_EQ(QSize(width, height), c.expected) << c.modeWidth << "x" << c.modeHeight << " transform " << c.transform;
  }
}

}  // namespace
}  // namespace korventa
