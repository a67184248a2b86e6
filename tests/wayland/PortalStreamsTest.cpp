// The streams of a portal session as displays, which streams show a display, and where a pointer
// position lands, as tables.
#include "platform/wayland/PortalStreams.h"

#include <gtest/gtest.h>

#include <limits>

namespace korventa {
namespace {

using namespace portalstreams;

// Two monitors side by side as GNOME 43 answered them (the right one first), and a third one below.
const PortalStream kLeft{38, {1920, 1080}, {0, 0}};
// Its x of 1920 equals the width of kLeft, so the two touch without a gap. It is 360 pixels
// shorter, so the layout's bounding box has an empty area below it, from y 720 to 1080, which the
// pointer table uses.
const PortalStream kRight{40, {1280, 720}, {1920, 0}};
// Shares x 0 with kLeft, so only y can order the two.
const PortalStream kBelow{44, {1280, 720}, {0, 1080}};

// Keeps the order of the streams, so comparing its result checks the sequence as well as which
// streams are there.
std::vector<std::uint32_t> nodes(const std::vector<PortalStream>& streams) {
  std::vector<std::uint32_t> out;
  for (const PortalStream& stream : streams) out.push_back(stream.node);
  return out;
}

// x decides first and y only breaks ties: of (1920,0), (0,1080) and (0,0), the two at x 0 come
// first, by y, giving 38, 44, 40.
TEST(PortalStreams, DisplayOrderIsLeftToRightThenTopToBottom) {
  struct Row {
    const char* name;
    std::vector<PortalStream> answered;
    std::vector<std::uint32_t> ordered;
  };
  // Its node 41 is above kLeft's 38 and it is listed first, so a sort that fell back on the node
  // number, or was not stable, would fail its row.
  const PortalStream sameSpot{41, {800, 600}, {0, 0}};
  const Row rows[] = {
      {"as_gnome_answered", {kRight, kLeft}, {38, 40}},
      {"already_in_order", {kLeft, kRight}, {38, 40}},
      {"below_comes_before_right", {kRight, kBelow, kLeft}, {38, 44, 40}},
      {"same_position_keeps_the_portals_order", {sameSpot, kLeft}, {41, 38}},
      {"negative_positions", {kLeft, {45, {1024, 768}, {-1024, 0}}}, {45, 38}},
      {"one", {kRight}, {40}},
      {"none", {}, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(nodes(inDisplayOrder(row.answered)), row.ordered) << row.name;
  }
}

// Each x is the sum of the widths before it: 0, then 1920, then 1920 + 1280 = 3200. Node 9 stays
// ahead of node 8, so the order given decides, not the node.
TEST(PortalStreams, StreamsWithoutPositionsArePlacedSideBySide) {
  const std::vector<PortalStream> given{{7, QSize(1920, 1080), {}}, {9, QSize(1280, 720), {}}, {8, QSize(800, 600), {}}};
  const std::vector<PortalStream> placed{
      {7, QSize(1920, 1080), {0, 0}}, {9, QSize(1280, 720), {1920, 0}}, {8, QSize(800, 600), {3200, 0}}};
  EXPECT_EQ(portalstreams::placedSideBySide(given), placed);
  EXPECT_TRUE(portalstreams::placedSideBySide({}).empty());
}

// Names count from 1 by place in the list, not by node: with kBelow in the middle, kRight becomes
// Monitor 3. A single stream gets another name and loses its offset of 1920.
TEST(PortalStreams, EachStreamIsADisplay) {
  struct Row {
    const char* name;
    std::vector<PortalStream> streams;
    std::vector<CaptureDisplay> displays;
  };
  const Row rows[] = {
      {"two",
       {kLeft, kRight},
       {{QStringLiteral("Monitor 1"), 0, 0, 1920, 1080, false}, {QStringLiteral("Monitor 2"), 1920, 0, 1280, 720, false}}},
      {"three",
       {kLeft, kBelow, kRight},
       {{QStringLiteral("Monitor 1"), 0, 0, 1920, 1080, false},
        {QStringLiteral("Monitor 2"), 0, 1080, 1280, 720, false},
        {QStringLiteral("Monitor 3"), 1920, 0, 1280, 720, false}}},
      // One shared monitor stays the one display of before, at 0,0 wherever it lies.
      {"one", {kRight}, {{QStringLiteral("portal"), 0, 0, 1280, 720, false}}},
      {"none", {}, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(displaysOf(row.streams), row.displays) << row.name;
  }
}

TEST(PortalStreams, StreamsShowingADisplay) {
  struct Row {
    const char* name;
    std::vector<PortalStream> streams;
    CaptureDisplay display;
    std::vector<std::uint32_t> shown;
  };
  // List order matters here: the names count from 1, so Monitor 2 has to mean node 40. The area of
  // both is 1920 + 1280 = 3200 wide and as high as the taller one, 1080.
  const std::vector<PortalStream> two{kLeft, kRight};
  const Row rows[] = {
      {"first", two, {QStringLiteral("Monitor 1"), 0, 0, 1920, 1080, false}, {38}},
      {"second", two, {QStringLiteral("Monitor 2"), 1920, 0, 1280, 720, false}, {40}},
      {"all_side_by_side", two, {QStringLiteral("all"), 0, 0, 3200, 1080, false}, {38, 40}},
      {"unknown_name_with_an_area_is_all", two, {QStringLiteral("Monitor 9"), 0, 0, 3200, 1080, false}, {38, 40}},
      {"empty_display_before_the_answer_is_the_first", two, {QStringLiteral("portal"), 0, 0, 0, 0, false}, {38}},
      {"the_one_of_a_single_stream", {kRight}, {QStringLiteral("portal"), 0, 0, 1280, 720, false}, {40}},
      {"no_streams", {}, {QStringLiteral("Monitor 1"), 0, 0, 1920, 1080, false}, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(nodes(streamsShowing(row.display, row.streams)), row.shown) << row.name;
  }
}

// The expected points follow from adding the bounding box's corner, choosing a stream, subtracting
// its origin and clamping to its last pixel. In the shifted layout 900 + (-800) = 100 falls on
// node 51. In the gap, (2500, 1000) becomes 2500 - 1920 = 580, with y held at 719.
TEST(PortalStreams, PointerLandsOnTheShownStreamItIsOver) {
  struct Row {
    const char* name;
    std::vector<PortalStream> shown;
    QPointF position;  // in the shown area, its top-left corner 0,0
    std::optional<StreamPoint> target;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Paired with NaN in one row, where y must become 0 and not the last row, 1079: an infinite
  // coordinate is not treated as a very large one.
  const double infinity = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      // One stream shown: its own coordinates, wherever it lies in the layout.
      {"left_alone", {kLeft}, {960, 540}, StreamPoint{38, {960, 540}}},
      {"right_alone", {kRight}, {320, 360}, StreamPoint{40, {320, 360}}},
      {"right_alone_clamped", {kRight}, {1500, -3}, StreamPoint{40, {1279, 0}}},
      // Both side by side: the bounding box's corner is the layout's.
      {"all_on_the_left", {kLeft, kRight}, {100, 200}, StreamPoint{38, {100, 200}}},
      {"all_on_the_right", {kLeft, kRight}, {1920 + 640, 180}, StreamPoint{40, {640, 180}}},
      {"all_last_column_of_the_left", {kLeft, kRight}, {1919.5, 10}, StreamPoint{38, {1919, 10}}},
      {"all_gap_below_the_right", {kLeft, kRight}, {2500, 1000}, StreamPoint{40, {580, 719}}},
      {"all_beyond_the_box", {kLeft, kRight}, {5000, 5000}, StreamPoint{40, {1279, 719}}},
      {"all_before_the_box", {kLeft, kRight}, {-50, 300}, StreamPoint{38, {0, 300}}},
      // A layout whose corner is not 0,0 (GNOME may put the left monitor anywhere).
      {"all_shifted_layout", {{50, {800, 600}, {-800, 0}}, {51, {800, 600}, {0, 0}}}, {900, 10}, StreamPoint{51, {100, 10}}},
      {"not_a_number", {kLeft, kRight}, {nan, infinity}, StreamPoint{38, {0, 0}}},
      {"nothing_shown", {}, {10, 10}, std::nullopt},
  };
  for (const Row& row : rows) {
    const std::optional<StreamPoint> target = pointerTarget(row.position, row.shown);
    // Has to be an ASSERT: the lines below dereference both optionals, and a mismatch would leave
    // one of them empty. A failure ends the whole test, so later rows do not run.
    ASSERT_EQ(target.has_value(), row.target.has_value()) << row.name;
    if (!target) continue;
    EXPECT_EQ(target->node, row.target->node) << row.name;
    // Allows a few units of rounding in the last place, but a NaN coming through would still fail,
    // as it equals nothing.
    EXPECT_DOUBLE_EQ(target->position.x(), row.target->position.x()) << row.name;
    EXPECT_DOUBLE_EQ(target->position.y(), row.target->position.y()) << row.name;
  }
}

}  // namespace
}  // namespace korventa
