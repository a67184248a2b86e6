// Which display is shown and the two display messages: the supporter's choice decoded from every kind of
// bad input, ids, the fallback when the shown display goes, the bounding box of "all" and the
// announcement's form.
#include "screen/DisplaySelection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRect>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korventa {
namespace {

// Text that doesn't parse gives an empty object rather than a failure, so a typo in a row would
// look like a message without keys.
QJsonObject json(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }

CaptureDisplay display(const char* name, int x, int y, int width, int height, bool primary = false) {
  return CaptureDisplay{QString::fromUtf8(name), x, y, width, height, primary};
}

// Side by side with tops aligned: the box around both is 1920 + 1280 = 3200 wide and max(1080,
// 1024) = 1080 high. Several tests below rely on these numbers.
const std::vector<CaptureDisplay> kTwo = {display("left", 0, 0, 1920, 1080, true),
                                          display("right", 1920, 0, 1280, 1024)};

// Each row pairs a message with the id it must yield, nullopt meaning that the message is refused.
// The refused rows cover both a wrong kind and an id that is missing, empty, too long or not a
// string.
TEST(DisplaySelectionDecode, OnlyASelectMessageWithAUsableIdDecodes) {
  struct Row {
    std::string name;
    QByteArray message;
    std::optional<QString> id;
  };
  // Exactly at the limit. The row after the longest id appends one more m, so the two rows pin
  // both sides of the boundary.
  const QString longest(DisplaySelection::maxIdLength, QLatin1Char('m'));
  const std::vector<Row> rows = {
      {"a display", R"({"kind":"selectDisplay","id":"HDMI-1"})", QStringLiteral("HDMI-1")},
      {"all", R"({"kind":"selectDisplay","id":"all"})", QStringLiteral("all")},
      {"extra keys ignored", R"({"kind":"selectDisplay","id":"right","x":1})", QStringLiteral("right")},
      {"longest id", R"({"kind":"selectDisplay","id":")" + longest.toUtf8() + R"("})", longest},
      {"id too long", R"({"kind":"selectDisplay","id":")" + longest.toUtf8() + R"(m"})", std::nullopt},
      {"empty id", R"({"kind":"selectDisplay","id":""})", std::nullopt},
      {"no id", R"({"kind":"selectDisplay"})", std::nullopt},
      {"number id", R"({"kind":"selectDisplay","id":2})", std::nullopt},
      {"null id", R"({"kind":"selectDisplay","id":null})", std::nullopt},
      {"list id", R"({"kind":"selectDisplay","id":["left"]})", std::nullopt},
      {"object id", R"({"kind":"selectDisplay","id":{"id":"left"}})", std::nullopt},
      {"other kind", R"({"kind":"displays","id":"left"})", std::nullopt},
      {"kind in other case", R"({"kind":"selectdisplay","id":"left"})", std::nullopt},
      {"no kind", R"({"id":"left"})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares optionals, so a decoder that returned an empty string instead of nullopt would fail
    // the row.
    EXPECT_EQ(DisplaySelection::decodeSelect(json(row.message)), row.id);
  }
}

TEST(DisplaySelection, TheFirstDisplayIsShownUntilAnotherIsChosen) {
  DisplaySelection selection;
  EXPECT_FALSE(selection.shownArea());
  EXPECT_FALSE(selection.select(QStringLiteral("all"))) << "nothing to choose before the first list";
  // True because the shown area went from nothing to the first display.
  EXPECT_TRUE(selection.setDisplays(kTwo));
  EXPECT_EQ(selection.current(), QStringLiteral("left"));
  EXPECT_EQ(selection.shownArea(), kTwo[0]);

  EXPECT_TRUE(selection.select(QStringLiteral("right")));
  EXPECT_EQ(selection.shownArea(), kTwo[1]);
  // Ids match exactly, including case and spaces. The positional form display-1 isn't accepted
  // either, as the first display has a usable name of its own. A refused choice must leave the
  // current one in place.
  for (const char* unknown : {"Right", "middle", "display-1", " right"}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(selection.select(QString::fromUtf8(unknown)));
    EXPECT_EQ(selection.current(), QStringLiteral("right"));
  }

  EXPECT_TRUE(selection.select(QStringLiteral("all")));
  const std::optional<CaptureDisplay> all = selection.shownArea();
  // Stops the test here when there is no area, since the next lines dereference it.
  ASSERT_TRUE(all);
  EXPECT_EQ(all->name, QStringLiteral("all"));
  EXPECT_EQ(QRect(all->x, all->y, all->width, all->height), QRect(0, 0, 3200, 1080));
}

TEST(DisplaySelection, AllIsTheBoundingBoxOfDisplaysAnywhere) {
  struct Row {
    std::string name;
    std::vector<CaptureDisplay> displays;
    QRect box;
  };
  // The box runs from the smallest left and top to the largest right and bottom edge. In the
  // offset row the right edge is 1280 + 1920 = 3200 and the bottom is max(100 + 1080, 1024) =
  // 1180, so the height comes from the display that starts lower.
  const std::vector<Row> rows = {
      {"one", {display("a", 0, 0, 2560, 1440)}, QRect(0, 0, 2560, 1440)},
      {"stacked", {display("a", 0, 0, 1920, 1080), display("b", 0, 1080, 1920, 1200)}, QRect(0, 0, 1920, 2280)},
      {"offset, left of the first",
       {display("a", 1280, 100, 1920, 1080), display("b", 0, 0, 1280, 1024)},
       QRect(0, 0, 3200, 1180)},
      {"overlapping clones", {display("a", 0, 0, 1920, 1080), display("b", 0, 0, 1280, 720)}, QRect(0, 0, 1920, 1080)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DisplaySelection selection;
    selection.setDisplays(row.displays);
    ASSERT_TRUE(selection.select(QStringLiteral("all")));
    const CaptureDisplay all = *selection.shownArea();
    EXPECT_EQ(QRect(all.x, all.y, all.width, all.height), row.box);
  }
}

// The result of setDisplays() tells whether the shown area changed, not whether the list did. The
// steps build on each other, each starting from the list and choice the previous one left.
TEST(DisplaySelection, ARemovedShownDisplayGivesWayToTheFirstAndOtherChangesKeepTheChoice) {
  DisplaySelection selection;
  selection.setDisplays(kTwo);
  ASSERT_TRUE(selection.select(QStringLiteral("right")));

  EXPECT_FALSE(selection.setDisplays({kTwo[0], kTwo[1], display("third", 3200, 0, 800, 600)}))
      << "a display added elsewhere changes nothing shown";
  EXPECT_EQ(selection.current(), QStringLiteral("right"));

  // The id is unchanged but its geometry isn't, so this counts as a change although current()
  // stays the same.
  EXPECT_TRUE(selection.setDisplays({kTwo[0], display("right", 1920, 0, 1600, 1200)})) << "resized";
  EXPECT_EQ(selection.current(), QStringLiteral("right"));
  EXPECT_EQ(selection.shownArea()->width, 1600);

  EXPECT_TRUE(selection.setDisplays({kTwo[0]})) << "removed";
  EXPECT_EQ(selection.current(), QStringLiteral("left"));
  EXPECT_EQ(selection.shownArea(), kTwo[0]);

  // The previous list stays in force, which the size of 1 confirms.
  EXPECT_FALSE(selection.setDisplays({})) << "an empty list is no news";
  EXPECT_EQ(selection.displays().size(), 1u);

  // With one display left, all covers just its 1920 pixels. When the second returns, the area
  // widens to 3200 while the choice remains all.
  ASSERT_TRUE(selection.select(QStringLiteral("all")));
  EXPECT_TRUE(selection.setDisplays(kTwo)) << "all grows with a display plugged in";
  EXPECT_EQ(selection.current(), QStringLiteral("all"));
  EXPECT_EQ(selection.shownArea()->width, 3200);
}

TEST(DisplaySelection, TheAnnouncementListsEveryDisplayWithAnIdOfItsOwn) {
  DisplaySelection selection;
  // The list holds one usable name and three that can't serve as ids: an empty one, a repeat of
  // DP-1, and all, which is the id for the whole area. Those three get display- and their position
  // counted from 1.
  selection.setDisplays({display("DP-1", 0, 0, 1920, 1080, true), display("", 1920, 0, 1280, 1024),
                         display("DP-1", 3200, 0, 800, 600), display("all", 0, 1080, 640, 480)});
  // Selecting by a generated id shows that the ids in the announcement are the ones select()
  // accepts.
  ASSERT_TRUE(selection.select(QStringLiteral("display-2")));
  const QJsonObject message = selection.announcement();
  EXPECT_EQ(message.value("kind").toString(), QStringLiteral("displays"));
  EXPECT_EQ(message.value("current").toString(), QStringLiteral("display-2"));
  const QJsonArray list = message.value("displays").toArray();
  ASSERT_EQ(list.size(), 4);
  // Compares the whole object, so an added, missing or renamed key fails here.
  EXPECT_EQ(list[0].toObject(), (QJsonObject{{"id", "DP-1"}, {"name", "DP-1"}, {"x", 0}, {"y", 0},
                                             {"width", 1920}, {"height", 1080}, {"primary", true}}));
  EXPECT_EQ(list[1].toObject().value("id").toString(), QStringLiteral("display-2")) << "no name";
  EXPECT_EQ(list[2].toObject().value("id").toString(), QStringLiteral("display-3")) << "a name taken";
  EXPECT_EQ(list[3].toObject().value("id").toString(), QStringLiteral("display-4")) << "the name \"all\"";
  // Only the id is replaced; the name is announced as the display reported it.
  EXPECT_EQ(list[3].toObject().value("name").toString(), QStringLiteral("all"));
  EXPECT_FALSE(list[1].toObject().value("primary").toBool());
}

}  // namespace
}  // namespace korventa
