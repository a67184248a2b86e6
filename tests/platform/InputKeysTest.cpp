/*
 * Checks the table of keys, the order in which held modifiers are pressed, and the turning of
 * wheel pixels into whole steps. The table and modifier checks keep no state between calls. A
 * WheelCarry does keep a remainder, so its steps must run in the listed order.
 */
#include "platform/InputKeys.h"
#include "platform/WheelCarry.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace korventa {
namespace {

TEST(InputKeys, EveryRowHasItsOwnNameAndNumbers) {
  // A second row with the same name or number would never be found: the first one shadows it.
  std::set<std::string_view> names;
  std::set<std::uint16_t> codes;
  std::set<std::uint32_t> keysyms;
  std::set<std::uint16_t> evdevs;
  for (const NamedKey& key : kNamedKeys) {
    SCOPED_TRACE(key.keyCode);
    // A row may have no name; its numbers must still be unique.
    if (!key.name.empty()) {
      EXPECT_TRUE(names.insert(key.name).second) << key.name;
    }
    EXPECT_TRUE(codes.insert(key.keyCode).second);
    EXPECT_TRUE(keysyms.insert(key.keysym).second);
    EXPECT_TRUE(evdevs.insert(key.evdev).second);
    EXPECT_NE(key.keysym, 0u);
    EXPECT_NE(key.evdev, 0u);
  }
}

TEST(InputKeys, ModifiersHaveRowsAndPressInOrder) {
  using namespace InputFlags;
  for (const std::uint16_t modifier : modifierKeyCodesFor(command | option | control | shift)) {
    const NamedKey* key = namedKeyForCode(modifier);
    ASSERT_NE(key, nullptr) << modifier;
  }
  EXPECT_EQ(modifierKeyCodesFor(shift | command),
            (std::vector<std::uint16_t>{ModifierKeyCodes::command, ModifierKeyCodes::shift}));
  EXPECT_EQ(modifierKeyCodesFor(0), std::vector<std::uint16_t>{});
  EXPECT_EQ(namedKeyForCode(10), nullptr);
}

TEST(WheelCarry, CarriesRemaindersPerAxisAndDropsThemOnReversal) {
  struct Step {
    std::int32_t pixels;
    int steps;
  };
  // With 100 pixels to a step, 60 and 60 give one step and leave 20. The -30 reverses and drops
  // that 20, so -80 then makes -110: one step back.
  const std::vector<Step> vertical{{60, 0}, {60, 1}, {-30, 0}, {-80, -1}, {250, 2}, {49, 0}, {1, 1}, {0, 0}};
  WheelCarry carry;
  for (const Step& step : vertical) EXPECT_EQ(carry.vertical(step.pixels), step.steps) << step.pixels;
  EXPECT_EQ(carry.horizontal(99), 0);  // the vertical remainder does not count here
  // At most 3 steps come from one call, though -1000 pixels would make 10.
  EXPECT_EQ(WheelCarry(100, 3).vertical(-1000), -3);
  EXPECT_EQ(WheelCarry(0, 50).vertical(7), 7);  // a step of at least one pixel
}

}  // namespace
}  // namespace korventa
