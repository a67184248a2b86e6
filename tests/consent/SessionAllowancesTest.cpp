/*
 * Checks which data-channel messages the person's switches let through, first as plain functions
 * over a table of kinds, then through PersonAllowances across a session and the start of the next.
 * The table test turns one switch off at a time and expects just the kinds it governs to be
 * refused. The second test collects what is sent through the callback given to begin, and its
 * expected counts build on one another, so the order of its calls matters.
 */
#include "consent/PersonAllowances.h"
#include "consent/SessionAllowances.h"

#include <QJsonObject>
#include <QList>

#include <gtest/gtest.h>

namespace korventa {
namespace {

using allowances::Switch;

// Every kind on the data channel today, and the switch that governs it.
struct KindCase {
  const char* kind;
  // Empty when no switch governs the kind; such a kind passes whatever is off.
  std::optional<Switch> governing;
};
// Names match exactly: "move" falls under control, while "Move", the empty name and an unknown
// name have no switch.
const KindCase kKinds[] = {
    {"move", Switch::control},         {"click", Switch::control},      {"rightClick", Switch::control},
    {"doubleClick", Switch::control},  {"dragStart", Switch::control},  {"dragMove", Switch::control},
    {"dragEnd", Switch::control},      {"scroll", Switch::control},     {"text", Switch::control},
    {"key", Switch::control},          {"clipboard", Switch::clipboard}, {"clipboardRefused", Switch::clipboard},
    {"fileOffer", Switch::files},      {"fileChunk", Switch::files},    {"file", Switch::files},
    {"chat", std::nullopt},            {"chatRefused", std::nullopt},   {"notice", std::nullopt},
    {"displays", std::nullopt},        {"selectDisplay", std::nullopt}, {"allowed", std::nullopt},
    {"Move", std::nullopt},            {"", std::nullopt},              {"profile", std::nullopt},
};

// Each switch against each message kind: a kind passes unless its own switch is off.
TEST(SessionAllowances, EachSwitchAgainstEachKind) {
  for (const KindCase& c : kKinds) {
    const QString kind = QString::fromLatin1(c.kind);
    EXPECT_EQ(allowances::governingSwitch(kind), c.governing) << c.kind;
    for (const Switch off : {Switch::control, Switch::clipboard, Switch::files}) {
      SessionAllowances allowed;
      allowed.control = off != Switch::control;
      allowed.clipboard = off != Switch::clipboard;
      allowed.files = off != Switch::files;
      // An empty optional differs from each Switch, so ungoverned kinds are expected to pass in
      // all three rounds; "click" is refused only in the round with control off.
      EXPECT_EQ(allowances::permits(allowed, kind), c.governing != off) << c.kind << " with switch " << int(off) << " off";
    }
    EXPECT_TRUE(allowances::permits(SessionAllowances{}, kind)) << c.kind;
  }
}

TEST(PersonAllowances, AnnouncesOnEachChannelAndChangeAndTellsWatchOnlyWhileControlIsOff) {
  // The preset is control on, clipboard off, files on.
  PersonAllowances switches(SessionAllowances{true, false, true});
  QList<QJsonObject> sent;
  switches.setClipboard(true);  // before a session: nothing to tell, and the session starts from the preset
  switches.begin([&](const QJsonObject& m) { sent << m; });
  EXPECT_FALSE(switches.clipboard());
  switches.setFiles(false);
  EXPECT_TRUE(sent.isEmpty()) << "no channel is open yet";

  // The announcement carries the state at opening: clipboard off from the preset, files off from
  // the change made before the channel was open.
  switches.channelOpened();
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0], (QJsonObject{{"kind", "allowed"}, {"control", true}, {"clipboard", false}, {"files", false}}));

  int controlChanges = 0;
  QObject::connect(&switches, &PersonAllowances::controlChanged, [&] { ++controlChanges; });
  switches.setControl(false);
  switches.setControl(false);  // unchanged: silent
  // One real change sends two messages, the new state and then the notice: 1 + 2 = 3. The repeated
  // call adds none.
  ASSERT_EQ(sent.size(), 3);
  EXPECT_EQ(sent[1].value("control"), false);
  EXPECT_EQ(sent[2].value("kind"), "notice");
  EXPECT_EQ(sent[2].value("code"), "watchOnly");
  EXPECT_EQ(sent[2].value("reason"), "person");
  EXPECT_EQ(controlChanges, 1);
  EXPECT_FALSE(switches.permits(QStringLiteral("click")));
  EXPECT_TRUE(switches.permits(QStringLiteral("chat")));

  switches.setControl(true);
  // Turning control back on sends the new state alone, without a notice, so 3 becomes 4.
  ASSERT_EQ(sent.size(), 4);
  EXPECT_EQ(sent[3].value("control"), true);

  // The supporter's own "allowed" is taken and dropped.
  EXPECT_TRUE(switches.handle(QJsonObject{{"kind", "allowed"}, {"control", true}}));
  EXPECT_FALSE(switches.handle(QJsonObject{{"kind", "chat"}}));

  switches.end();
  switches.setControl(false);
  EXPECT_EQ(sent.size(), 4) << "nothing after the session";
  switches.begin([&](const QJsonObject& m) { sent << m; });
  // Files and control were both off when the first session ended; begin discards those changes.
  EXPECT_EQ(switches.current(), (SessionAllowances{true, false, true})) << "each session starts from the preset";
}

}  // namespace
}  // namespace korventa
