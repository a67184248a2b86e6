// The observation contract of the window: a screen is computed again only when a session property that it
// read changes. The stand-in session counts every read, so a property change that triggers no read has
// recomputed nothing.
#include "tests/app/ViewFixture.h"

#include <QFontMetricsF>
#include <QQuickItem>

namespace korventa::test {
namespace {

using Phase = FakeSupportSession::Phase;
using Reads = QHash<QString, int>;

// The tests here depend on how QML tracks bindings: a binding is evaluated again when a property
// changes that it read in its last evaluation, and on no other change.
class SupportViewObservation : public ViewFixture {
 protected:
  // Applies `change`, lets the window settle, and returns the reads it caused.
  Reads readsCausedBy(const std::function<void()>& change) {
    // Drawing once before the counters are cleared lets work left over from earlier changes
    // finish, so that its reads are not blamed on `change`.
    grab(w());
    session.reads.clear();
    change();
    // Reads can also come after the setter has returned, while the window is drawn or from queued
    // events, so both get their turn before the counts are taken.
    grab(w());
    pumpFor(std::chrono::milliseconds(30));
    return session.reads;
  }
};

TEST_F(SupportViewObservation, WhileScreenCaptureIsMissingOnlyThePermissionRowsFollowAccessibility) {
  session.setScreenGranted(false);
  session.setAccessibilityGranted(false);
  showWindow();
  ASSERT_EQ(shownScreenName(w()), "permissionsScreen");
  QQuickItem* screen = shownScreen(w());

  // The choice of screen did not read accessibilityGranted or phase: changing them chooses nothing anew.
  const Reads phaseReads = readsCausedBy([&] { session.setPhase(Phase::incoming); });
  // Empty means that not even `phase` was read: nothing shown had read it before, so nothing was
  // listening for its change.
  EXPECT_TRUE(phaseReads.isEmpty()) << "phase change caused reads: " << phaseReads.keys().join(',').toStdString();

  QQuickItem* row2 = findItem(screen, "accessibilityRow");
  QQuickItem* row3 = findItem(screen, "inputMonitoringRow");
  ASSERT_TRUE(row2 && row3);
  // The starting symbol is checked first, so that the checkmark expected later is known to come
  // from the change.
  EXPECT_EQ(findItem(row3, "stateSymbol")->property("name").toString(), "circle");

  const Reads accReads = readsCausedBy([&] { session.setAccessibilityGranted(true); });
  // The choice of screen reads screenGranted first; no read of it means that the choice was not
  // evaluated again.
  EXPECT_EQ(accReads.value("screenGranted"), 0);
  EXPECT_EQ(accReads.value("phase"), 0);
  // Just more than 0, because the number depends on how many bindings in the two rows use the
  // flag.
  EXPECT_GT(accReads.value("accessibilityGranted"), 0) << "the two rows show the flag";
  // The pointers are compared because a recreated screen would have the same name but lose its
  // state, such as focus or a selection.
  EXPECT_EQ(shownScreen(w()), screen) << "same screen object, not recreated";
  // Rows 2 and 3 changed, row 1 did not.
  EXPECT_EQ(findItem(row2, "stateSymbol")->property("name").toString(), "checkmark.circle.fill");
  // The input monitoring row has no flag of its own in the session; it follows
  // accessibilityGranted.
  EXPECT_EQ(findItem(row3, "stateSymbol")->property("name").toString(), "checkmark.circle.fill");
  EXPECT_EQ(findItem(findItem(screen, "screenCaptureRow"), "stateSymbol")->property("name").toString(),
            "circle");
  EXPECT_FALSE(findItem(row3, "openButton")->isVisible());
  EXPECT_TRUE(findItem(findItem(screen, "screenCaptureRow"), "openButton")->isVisible());
}

// The choice stops at the first missing permission, so the set of properties it depends on grows
// step by step: screenGranted, then accessibilityGranted, then phase.
TEST_F(SupportViewObservation, ScreenCaptureGrantedMakesTheChoiceReadAccessibilityThenPhase) {
  session.setScreenGranted(false);
  session.setAccessibilityGranted(false);
  showWindow();
  // Now the choice reads accessibilityGranted (still false): phase stays unread.
  Reads reads = readsCausedBy([&] { session.setScreenGranted(true); });
  EXPECT_GT(reads.value("accessibilityGranted"), 0);
  EXPECT_EQ(reads.value("phase"), 0);
  EXPECT_EQ(shownScreenName(w()), "permissionsScreen");

  reads = readsCausedBy([&] { session.setAccessibilityGranted(true); });
  // With both permissions there, the choice gets as far as `phase` for the first time and depends
  // on it from now on.
  EXPECT_GT(reads.value("phase"), 0);
  EXPECT_EQ(shownScreenName(w()), "readyScreen");
}

TEST_F(SupportViewObservation, ReadyScreenIsNotRecomputedForPropertiesItDoesNotShow) {
  showWindow();
  ASSERT_EQ(shownScreenName(w()), "readyScreen");
  QQuickItem* screen = shownScreen(w());

  Reads reads = readsCausedBy([&] { session.setSupporter(QStringLiteral("Alice")); });
  EXPECT_TRUE(reads.isEmpty()) << reads.keys().join(',').toStdString();

  // The status line of the header follows the status; the ready screen does not read it.
  reads = readsCausedBy([&] { session.setStatus(QStringLiteral("ended"), QStringLiteral("Irgendein Grund")); });
  QStringList readNames = reads.keys();  // a hash's keys come in no fixed order
  readNames.sort();
  EXPECT_EQ(readNames, (QStringList{"status", "statusDetail"}));
  EXPECT_EQ(reads.value("status"), 1);
  EXPECT_EQ(reads.value("statusDetail"), 1);
  EXPECT_EQ(findItem(w(), "statusLine")->property("text").toString(), "Sitzung beendet (Irgendein Grund)");

  // A renewed code replaces the value in place.
  reads = readsCausedBy([&] { session.setCode(QStringLiteral("555111")); });
  EXPECT_EQ(reads.keys(), QStringList{"code"});
  EXPECT_EQ(shownScreen(w()), screen);
  EXPECT_EQ(findItem(screen, "code")->property("text").toString(), "555111");
}

TEST_F(SupportViewObservation, OnlineFalseTurnsTheDotOrangeAndChangesNothingElse) {
  showWindow();
  QQuickItem* dot = item("onlineIndicator");
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->property("color").value<QColor>(), QColor("#28a745"));
  QQuickItem* screen = shownScreen(w());
  // Taken while the dot is still green, as the reference for the pixel comparison below.
  const QImage before = grab(w());

  const Reads reads = readsCausedBy([&] { session.setOnline(false); });
  EXPECT_EQ(reads.keys(), QStringList{"online"});
  EXPECT_EQ(dot->property("color").value<QColor>(), QColor("#ff9500"));
  EXPECT_EQ(shownScreen(w()), screen);

  // Every changed pixel lies inside the dot.
  const QImage after = grab(w());
  ASSERT_EQ(before.size(), after.size());
  const qreal dpr = w()->devicePixelRatio();
  // The grabbed image is in device pixels and the item in logical ones, hence the factor.
  // toAlignedRect() rounds outwards so that blended edge pixels count as inside: a dot from 10.5
  // to 18.5 covers pixels 10 to 18.
  const QRect dotRect = QRectF(dot->mapToScene(QPointF(0, 0)) * dpr, dot->size() * dpr).toAlignedRect();
  int changed = 0;
  for (int y = 0; y < after.height(); ++y) {
    for (int x = 0; x < after.width(); ++x) {
      if (before.pixel(x, y) == after.pixel(x, y)) continue;
      ++changed;
      EXPECT_TRUE(dotRect.contains(x, y)) << "pixel changed outside the dot at " << x << "," << y;
      // One stray pixel is enough to fail, so the test ends here instead of reporting thousands
      // more.
      if (!dotRect.contains(x, y)) return;
    }
  }
  // Without this the test would pass if no pixel had changed, since the loop would then have
  // checked nothing.
  EXPECT_GT(changed, 20) << "the dot itself changed colour";
}

TEST_F(SupportViewObservation, PhaseChangesSwitchScreensBothWays) {
  showWindow();
  session.setSupporter(QStringLiteral("Alice"));
  session.setPhase(Phase::incoming);
  // The screen is checked straight after the setter, without waiting: the switch happens during
  // the notify signal.
  EXPECT_EQ(shownScreenName(w()), "incomingScreen");
  session.setPhase(Phase::ready);
  EXPECT_EQ(shownScreenName(w()), "readyScreen");
  // A session that runs keeps its screen when the server connection is lost and comes back.
  session.setSessionRunning(true);
  session.setPhase(Phase::connected);
  EXPECT_EQ(shownScreenName(w()), "connectedScreen");
  QQuickItem* connected = shownScreen(w());
  // While sessionRunning is true it outweighs the phase: neither `connecting` nor `ready` replaces
  // the connected screen, and the pointer shows that it is not rebuilt either.
  session.setPhase(Phase::connecting);
  session.setOnline(false);
  EXPECT_EQ(shownScreen(w()), connected);
  session.setPhase(Phase::ready);
  EXPECT_EQ(shownScreen(w()), connected);
  // Now the phase decides again, and it has been `ready` since the step before.
  session.setSessionRunning(false);
  EXPECT_EQ(shownScreenName(w()), "readyScreen");
}

TEST_F(SupportViewObservation, RunningSessionShowsAWatchOnlyAnswerAtOnce) {
  session.setSessionRunning(true);
  session.setPhase(Phase::connected);
  showWindow();
  QQuickItem* connected = shownScreen(w());
  QQuickItem* message = item("connectedMessage");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->property("text").toString(), "Dein Bildschirm wird gerade übertragen und kann ferngesteuert werden.");
  // Without a running session this missing permission would lead to the permissions screen; here
  // it may change no more than the message.
  session.setAccessibilityGranted(false);  // the desktop's dialog was answered without remote interaction
  EXPECT_EQ(shownScreen(w()), connected) << "the session keeps its screen";
  EXPECT_EQ(message->property("text").toString(),
            "Dein Bildschirm wird gerade übertragen. Der Supporter kann nur zusehen, nicht steuern.");
}

TEST_F(SupportViewObservation, IncomingMessageFollowsTheSupporterName) {
  session.setPhase(Phase::incoming);
  showWindow();
  QQuickItem* message = item("requestMessage");
  ASSERT_TRUE(message);
  // No supporter name has been set in this test, and the message then falls back to a general
  // wording.
  EXPECT_EQ(message->property("text").toString(), "Ein Supporter möchte sich verbinden.");
  session.setSupporter(QStringLiteral("Eve <b>Admin</b>"));
  // Names from the network are shown exactly as they are, not interpreted as markup.
  EXPECT_EQ(message->property("text").toString(), "Eve <b>Admin</b> möchte deinen Mac fernsteuern.");
  grab(w());
  EXPECT_FALSE(visibleTexts(w()).filter("Eve <b>Admin</b> möchte").isEmpty());
  const QFontMetricsF metrics(message->property("font").value<QFont>());
  // The text property returns the source string even when it is drawn as markup, so the drawn
  // width has to decide. Interpreted tags would take up no room, making the line narrower by the
  // seven characters of <b> and </b>. The extra 1.0 allows for rounding.
  EXPECT_GE(message->property("contentWidth").toReal() + 1.0,
            metrics.horizontalAdvance(QStringLiteral("Eve <b>Admin</b> möchte deinen Mac fernsteuern.")))
      << "the tags are drawn as text";
}

TEST_F(SupportViewObservation, LongStatusIsCutToOneLineAndTheHeaderKeepsItsHeight) {
  showWindow();
  QQuickItem* header = item("header");
  QQuickItem* status = item("statusLine");
  const qreal height = header->height();
  const qreal lineHeight = status->height();
  session.setStatus(QStringLiteral("ended"), QString(200, QChar(u'x')));
  grab(w());
  saveScreenshot(w(), "header-long-status");
  EXPECT_EQ(header->height(), height);
  EXPECT_EQ(status->height(), lineHeight);
  EXPECT_EQ(status->property("lineCount").toInt(), 1);
  EXPECT_TRUE(status->property("truncated").toBool());
  EXPECT_LE(status->mapToScene(QPointF(status->width(), 0)).x(), item("onlineIndicator")->mapToScene({0, 0}).x());
}

}  // namespace
}  // namespace korventa::test
