// The mappings from the agent's input events to the portal's input calls, as tables.
#include "platform/wayland/PortalInputMapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace korventa {
namespace {

using namespace portalinput;

TEST(PortalInputMapping, ClampsPositionsIntoTheStream) {
  struct Row {
    QPointF in;
    QSize stream;
    QPointF out;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {{960, 540}, {1920, 1080}, {960, 540}},
      {{0.5, 0.25}, {1920, 1080}, {0.5, 0.25}},        // between whole points stays
      {{2304, 540}, {1920, 1080}, {1919, 540}},        // beyond the right edge
      {{-10, -0.5}, {1920, 1080}, {0, 0}},             // left of and above the stream
      {{5000, 5000}, {1280, 800}, {1279, 799}},
      {{nan, 100}, {1920, 1080}, {0, 100}},             // not a number never reaches the desktop
      {{10, 10}, {}, {0, 0}},                           // no stream yet
  };
  for (const Row& row : rows) {
    const QPointF out = clampToStream(row.in, row.stream);
    EXPECT_DOUBLE_EQ(out.x(), row.out.x()) << row.in.x() << "," << row.in.y();
    EXPECT_DOUBLE_EQ(out.y(), row.out.y()) << row.in.x() << "," << row.in.y();
  }
}

TEST(PortalInputMapping, ButtonsAreEvdevCodes) {
  using T = InputEvent::Type;
  struct Row {
    T type;
    std::optional<std::int32_t> button;
    bool press;
  };
  const Row rows[] = {
      {T::leftMouseDown, 0x110, true},  {T::leftMouseUp, 0x110, false}, {T::rightMouseDown, 0x111, true},
      {T::rightMouseUp, 0x111, false},  {T::mouseMoved, std::nullopt, false},
      {T::leftMouseDragged, std::nullopt, false}, {T::middleMouseDown, 0x112, true}, {T::middleMouseUp, 0x112, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(evdevButton(row.type), row.button) << static_cast<int>(row.type);
    EXPECT_EQ(isPress(row.type), row.press) << static_cast<int>(row.type);
  }
}

// A click moves the pointer once, before the press: nothing moves between its press and release.
TEST(PortalInputMapping, PointerMovesOnlyWhereItIsNotWhileAButtonIsHeld) {
  PointerTrail trail;
  const QPointF p(10, 20);
  const QPointF q(30, 40);
  EXPECT_TRUE(trail.needsMotion(p)) << "nowhere yet";
  trail.moved(p);
  EXPECT_TRUE(trail.needsMotion(p)) << "no button held: a repeated click moves again";
  trail.button(btnRight, true);
  EXPECT_FALSE(trail.needsMotion(p));
  EXPECT_TRUE(trail.needsMotion(q)) << "a drag still moves";
  trail.button(btnLeft, true);
  trail.button(btnRight, false);
  EXPECT_FALSE(trail.needsMotion(p)) << "the left button is still down";
  trail.button(btnLeft, false);
  trail.button(btnLeft, false);  // a release of a button not held changes nothing
  EXPECT_TRUE(trail.needsMotion(p));
}

TEST(PortalInputMapping, WheelPixelsBecomeDiscreteStepsWithCarry) {
  struct Row {
    std::int32_t wheel1, wheel2;
    WheelSteps steps;
  };
  // One accumulator through the whole sequence: the carry is part of what is checked.
  const Row rows[] = {
      {120, 0, {-1, 0}},    // towards the top: one step up, 20 px carried
      {80, 0, {-1, 0}},     // 20 + 80 makes the next step
      {60, 0, {0, 0}},      // carried
      {-60, 0, {0, 0}},     // change of direction drops the carry
      {-60, 0, {1, 0}},     // towards the bottom: one step down
      {0, -250, {0, 2}},    // towards the right: positive horizontal steps
      {0, 300, {0, -3}},    // direction change: the 50 px left over are dropped
      {1000000, 0, {-50, 0}},  // at most 50 steps for one event
  };
  WheelAccumulator wheel;
  for (const Row& row : rows) {
    EXPECT_EQ(wheel.add(row.wheel1, row.wheel2), row.steps) << row.wheel1 << "," << row.wheel2;
  }
}

TEST(PortalInputMapping, NamedKeys) {
  struct Row {
    std::uint16_t virtualKeyCode;
    std::optional<PortalKey> key;
  };
  const Row rows[] = {
      {36, PortalKey{KEY_ENTER, 0}},     {51, PortalKey{KEY_BACKSPACE, 0}}, {117, PortalKey{KEY_DELETE, 0}},
      {53, PortalKey{KEY_ESC, 0}},       {48, PortalKey{KEY_TAB, 0}},       {49, PortalKey{KEY_SPACE, 0}},
      {126, PortalKey{KEY_UP, 0}},       {125, PortalKey{KEY_DOWN, 0}},     {123, PortalKey{KEY_LEFT, 0}},
      {124, PortalKey{KEY_RIGHT, 0}},    {115, PortalKey{KEY_HOME, 0}},     {119, PortalKey{KEY_END, 0}},
      {0, PortalKey{0, XKB_KEY_a}},      {6, PortalKey{0, XKB_KEY_z}},      {16, PortalKey{0, XKB_KEY_y}},
      {8, PortalKey{0, XKB_KEY_c}},      {29, PortalKey{0, XKB_KEY_0}},     {25, PortalKey{0, XKB_KEY_9}},
      {55, PortalKey{KEY_LEFTMETA, 0}},  {105, PortalKey{KEY_SYSRQ, 0}},    {122, PortalKey{KEY_F1, 0}},
      {111, PortalKey{KEY_F12, 0}},      {109, PortalKey{KEY_F10, 0}},
      {10, std::nullopt},                {200, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(portalKey(row.virtualKeyCode), row.key) << row.virtualKeyCode;
}

TEST(PortalInputMapping, ModifiersInPressingOrder) {
  EXPECT_EQ(modifierKeycodes(0), std::vector<std::int32_t>{});
  EXPECT_EQ(modifierKeycodes(InputFlags::shift), std::vector<std::int32_t>{KEY_LEFTSHIFT});
  EXPECT_EQ(modifierKeycodes(InputFlags::command | InputFlags::option),
            (std::vector<std::int32_t>{KEY_LEFTMETA, KEY_LEFTALT}));
  EXPECT_EQ(modifierKeycodes(InputFlags::control | InputFlags::shift | InputFlags::command | InputFlags::option),
            (std::vector<std::int32_t>{KEY_LEFTMETA, KEY_LEFTALT, KEY_LEFTCTRL, KEY_LEFTSHIFT}));
}

TEST(PortalInputMapping, TextBecomesKeysyms) {
  struct Row {
    QString text;
    std::uint32_t keysym;
  };
  const Row rows[] = {
      {QStringLiteral("a"), XKB_KEY_a},
      {QStringLiteral("A"), XKB_KEY_A},
      {QStringLiteral("ä"), XKB_KEY_adiaeresis},
      {QStringLiteral("ß"), XKB_KEY_ssharp},
      {QStringLiteral("€"), XKB_KEY_EuroSign},
      {QStringLiteral(" "), XKB_KEY_space},
      {QString::fromUcs4(U"\U0001F600"), 0x1000000 + 0x1F600},  // outside the BMP: the Unicode keysym
      {QStringLiteral("ab"), 0},                                  // not one scalar
      {QString(), 0},
  };
  for (const Row& row : rows) EXPECT_EQ(keysymOfText(row.text), row.keysym) << row.text.toStdString();
}

}  // namespace
}  // namespace korventa
