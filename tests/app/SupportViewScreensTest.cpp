// The window's screens for every permission combination and phase, checked through the QML item tree and
// saved as screenshots (test artefacts) for a person to look at.
#include "app/SupportWindow.h"
#include "tests/app/FakeSupportSession.h"
#include "tests/app/WindowProbe.h"
#include "tests/support/EventLoop.h"

#include <QDateTime>
#include <QQuickItem>
#include <gtest/gtest.h>

#include <optional>

namespace korventa::test {
namespace {

using Phase = FakeSupportSession::Phase;

struct ScreenCase {
  const char* name;  // also the screenshot's file name
  bool screenGranted;
  bool accessibilityGranted;
  Phase phase;
  bool sessionRunning;
  QString supporter;
  QString screen;             // objectName of the screen expected in the content area
  QStringList expectedTexts;  // each must be visible somewhere in the window
  QStringList absentTexts;    // none of these may be visible
  QStringList buttons;        // the visible buttons, in tree order ("*": prominent style)
  bool reconfirmPending = false;
  int startedSecondsAgo = -1;  // the running session's start; -1: not set
  QString durationPrefix;      // what the session duration line starts with (it ticks on while shown)
  bool codeRenewedAfterGuesses = false;
  std::optional<QString> verifiedOrganisation;  // set: the server checked the supporter's name
  bool screenLocked = false;
  bool filesChannelOpen = true;  // the supporter's console opened the files channel
};

const QString kStatus = QStringLiteral("Registriere Gerät…");
const QString kUnverified = QStringLiteral("Name nicht geprüft. Lass niemanden zu, den du nicht kennst.");
const QString kDeviceId = QStringLiteral("482 193 775");
const QString kCode = QStringLiteral("731904");

const QStringList kPermissionTexts = {
    QStringLiteral("Berechtigungen erteilen"),
    QStringLiteral("Damit ein Supporter helfen kann, braucht Korventa Support einmalig diese Freigaben:"),
    QStringLiteral("Bildschirmaufnahme"), QStringLiteral("Bedienungshilfen"),
    QStringLiteral("Eingabeüberwachung")};
const QStringList kReadyTexts = {
    QStringLiteral("Bereit für Verbindung"), QStringLiteral("Geräte-ID"), kDeviceId,
    QStringLiteral("Sicherheitscode"), kCode, QStringLiteral("wird regelmäßig erneuert"),
    QStringLiteral("Nenne deinem Supporter diese ID und den Code. Du musst die Verbindung anschließend "
                   "bestätigen."),
    QStringLiteral("Verlauf")};
const QStringList kConnectedTexts = {
    QStringLiteral("Supporter verbunden"),
    QStringLiteral("Dein Bildschirm wird gerade übertragen und kann ferngesteuert werden.")};
// The person's switches and the chat's send button come before the session's own buttons.
const QStringList kConnectedControls = {QStringLiteral("Steuerung erlauben"), QStringLiteral("Zwischenablage teilen"),
                                        QStringLiteral("Dateien erlauben"), QStringLiteral("Datei senden…"),
                                        QStringLiteral("Senden")};

std::vector<ScreenCase> screenCases() {
  const QString open = QStringLiteral("Öffnen");
  const QString recheck = QStringLiteral("Erneut prüfen");
  return {
      {"permissions-none", false, false, Phase::ready, false, {}, "permissionsScreen", kPermissionTexts,
       {QStringLiteral("Geräte-ID")}, {open, open, open, recheck}},
      {"permissions-screen-only", true, false, Phase::ready, false, {}, "permissionsScreen",
       kPermissionTexts, {}, {open, open, recheck}},
      {"permissions-accessibility-only", false, true, Phase::ready, false, {}, "permissionsScreen",
       kPermissionTexts, {}, {open, recheck}},
      // A missing permission hides every phase, also a request.
      {"permissions-while-incoming", false, true, Phase::incoming, false, QStringLiteral("Alice"),
       "permissionsScreen", kPermissionTexts, {QStringLiteral("Verbindung zulassen?")}, {open, recheck}},
      {"connecting", true, true, Phase::connecting, false, {}, "connectingScreen",
       {QStringLiteral("Korventa Support"), kStatus}, {kDeviceId}, {}},
      {"ready", true, true, Phase::ready, false, {}, "readyScreen", kReadyTexts, {}, {QStringLiteral("Verlauf")}},
      // The server renewed the code after wrong codes were tried: the window says so for a while.
      {"ready-code-renewed-after-guesses", true, true, Phase::ready, false, {}, "readyScreen",
       {kCode, QStringLiteral("Neuer Code: Jemand hat falsche Codes versucht.")},
       {QStringLiteral("wird regelmäßig erneuert")}, {QStringLiteral("Verlauf")}, false, -1, {}, true},
      {"incoming-named", true, true, Phase::incoming, false, QStringLiteral("Alice Berger"),
       "incomingScreen",
       {QStringLiteral("Verbindung zulassen?"),
        QStringLiteral("Alice Berger möchte deinen Mac fernsteuern."), kUnverified},
       {QStringLiteral("Ein Supporter möchte sich verbinden."), QStringLiteral("Geprüft: Alice Berger")},
       {QStringLiteral("Ablehnen"), QStringLiteral("Zulassen*")}},
      {"incoming-anonymous", true, true, Phase::incoming, false, {}, "incomingScreen",
       {QStringLiteral("Verbindung zulassen?"), QStringLiteral("Ein Supporter möchte sich verbinden."), kUnverified},
       {QStringLiteral(" möchte deinen Mac fernsteuern.")},
       {QStringLiteral("Ablehnen"), QStringLiteral("Zulassen*")}},
      // A name the server checked is shown as checked, with its organisation, and without the warning.
      {"incoming-verified", true, true, Phase::incoming, false, QStringLiteral("Anna Berger"), "incomingScreen",
       {QStringLiteral("Geprüft: Anna Berger · Beispiel GmbH"), QStringLiteral("Anna Berger möchte deinen Mac fernsteuern.")},
       {kUnverified}, {QStringLiteral("Ablehnen"), QStringLiteral("Zulassen*")}, false, -1, {}, false,
       QStringLiteral("Beispiel GmbH")},
      {"incoming-verified-without-organisation", true, true, Phase::incoming, false, QStringLiteral("Anna Berger"),
       "incomingScreen", {QStringLiteral("Geprüft: Anna Berger")},
       {kUnverified, QStringLiteral("Geprüft: Anna Berger · ")}, {QStringLiteral("Ablehnen"), QStringLiteral("Zulassen*")},
       false, -1, {}, false, QString()},
      {"connected-named", true, true, Phase::connected, true, QStringLiteral("Alice Berger"),
       "connectedScreen", kConnectedTexts + QStringList{QStringLiteral("Alice Berger")}, {},
       kConnectedControls + QStringList{QStringLiteral("Verbindung beenden*")}},
      // A console that knows no files opens no files channel: nothing in the window offers to send one.
      {"connected-older-console", true, true, Phase::connected, true, QStringLiteral("Alice Berger"),
       "connectedScreen", kConnectedTexts, {},
       {QStringLiteral("Steuerung erlauben"), QStringLiteral("Zwischenablage teilen"), QStringLiteral("Dateien erlauben"),
        QStringLiteral("Senden"), QStringLiteral("Verbindung beenden*")},
       false, -1, {}, false, std::nullopt, false, false},
      {"connected-anonymous", true, true, Phase::connected, true, {}, "connectedScreen", kConnectedTexts,
       {}, kConnectedControls + QStringList{QStringLiteral("Verbindung beenden*")}},
      // The person allowed watching only: the running session says so instead of remote control.
      {"connected-watch-only", true, false, Phase::connected, true, QStringLiteral("Alice Berger"),
       "connectedScreen",
       {QStringLiteral("Supporter verbunden"),
        QStringLiteral("Dein Bildschirm wird gerade übertragen. Der Supporter kann nur zusehen, nicht steuern.")},
       {QStringLiteral("Dein Bildschirm wird gerade übertragen und kann ferngesteuert werden.")},
       kConnectedControls + QStringList{QStringLiteral("Verbindung beenden*")}},
      // The person's screen locked during the session: the supporter's control waits for the unlock.
      {"connected-screen-locked", true, true, Phase::connected, true, QStringLiteral("Alice Berger"),
       "connectedScreen",
       {QStringLiteral("Supporter verbunden"),
        QString::fromUtf8("Bildschirm gesperrt — Freigabe pausiert. Der Supporter kann erst wieder steuern, wenn du den "
                          "Bildschirm entsperrst.")},
       {QStringLiteral("Dein Bildschirm wird gerade übertragen und kann ferngesteuert werden.")},
       kConnectedControls + QStringList{QStringLiteral("Verbindung beenden*")}, false, -1, {}, false, std::nullopt, true},
      // The server connection dropped during a remote session: the session and its hang-up stay.
      {"connected-server-lost", true, true, Phase::connecting, true, QStringLiteral("Alice Berger"),
       "connectedScreen", kConnectedTexts, {}, kConnectedControls + QStringList{QStringLiteral("Verbindung beenden*")}},
      {"connected-server-back", true, true, Phase::ready, true, QStringLiteral("Alice Berger"),
       "connectedScreen", kConnectedTexts, {kDeviceId}, kConnectedControls + QStringList{QStringLiteral("Verbindung beenden*")}},
      // The person is asked whether the session may go on, and always sees for how long it has run.
      {"connected-asking", true, true, Phase::connected, true, QStringLiteral("Alice Berger"),
       "connectedScreen",
       {QStringLiteral("Sitzung fortsetzen?"),
        QStringLiteral("Soll der Supporter weiter auf deinen Bildschirm zugreifen? Ohne Antwort wird die "
                       "Sitzung in einer Minute beendet."),
        QStringLiteral("Alice Berger")},
       {QStringLiteral("Supporter verbunden")}, kConnectedControls + QStringList{QStringLiteral("Beenden"), QStringLiteral("Fortsetzen*")}, true,
       65, QStringLiteral("Sitzungsdauer: 1:0")},
      {"connected-an-hour", true, true, Phase::connected, true, QStringLiteral("Alice Berger"),
       "connectedScreen", kConnectedTexts, {QStringLiteral("Sitzung fortsetzen?")},
       kConnectedControls + QStringList{QStringLiteral("Verbindung beenden*")}, false, 3725, QStringLiteral("Sitzungsdauer: 1:02:0")},
      // A new request during a running session is shown until the person decides.
      {"incoming-during-session", true, true, Phase::incoming, true, QStringLiteral("Bob"),
       "incomingScreen", {QStringLiteral("Bob möchte deinen Mac fernsteuern.")}, {},
       {QStringLiteral("Ablehnen"), QStringLiteral("Zulassen*")}},
  };
}

// Collects depth first, a parent before its children, so the order is that of the item tree and
// not of positions on screen. A hidden item ends the walk for everything below it.
QStringList visibleButtons(QQuickItem* item) {
  QStringList out;
  if (!item->isVisible()) return out;
  // Compared by class name, which also matches types derived from it and needs no private Qt Quick
  // header.
  if (item->inherits("QQuickAbstractButton")) {
    // A filled (prominent) button is marked with a trailing "*".
    out << item->property("text").toString() + (item->property("prominent").toBool() ? "*" : "");
  }
  for (QQuickItem* child : item->childItems()) out << visibleButtons(child);
  return out;
}

class SupportViewScreens : public ::testing::TestWithParam<ScreenCase> {
 protected:
  // Runs after the locals of the test body are gone, so deletes that the window left pending are
  // carried out before the next case starts.
  void TearDown() override { flushDeferredDeletes(); }
};

TEST_P(SupportViewScreens, ShowsTheScreenOfTheStateWithItsTexts) {
  const ScreenCase& c = GetParam();
  FakeSupportSession session;
  session.setStatus(QStringLiteral("registering"));
  session.setDeviceId(kDeviceId);
  session.setCode(kCode);
  session.setOnline(c.phase != Phase::connecting);
  session.setSupporter(c.supporter);
  if (c.verifiedOrganisation) session.setVerifiedSupporter(c.supporter, *c.verifiedOrganisation);
  session.setScreenGranted(c.screenGranted);
  session.setAccessibilityGranted(c.accessibilityGranted);
  session.setPhase(c.phase);
  session.setSessionRunning(c.sessionRunning);
  session.setReconfirmPending(c.reconfirmPending);
  session.setCodeRenewedAfterGuesses(c.codeRenewedAfterGuesses);
  session.setScreenLocked(c.screenLocked);
  if (c.filesChannelOpen) session.outgoingFiles.channelOpened();
  if (c.startedSecondsAgo >= 0)
    session.setSessionStartedAtMs(QDateTime::currentMSecsSinceEpoch() - qint64{c.startedSecondsAgo} * 1000);

  SupportWindow window(&session);
  ASSERT_TRUE(window.isLoaded()) << window.errorString().toStdString();
  window.show();
  QQuickWindow* w = window.window();
  ASSERT_TRUE(waitUntil([&] { return w->isExposed(); }));
  const QString shot = saveScreenshot(w, QString::fromLatin1(c.name));
  SCOPED_TRACE(shot.toStdString());

  EXPECT_EQ(w->size(), QSize(420, 520));
  EXPECT_EQ(w->minimumSize(), QSize(420, 520));
  EXPECT_EQ(w->maximumSize(), QSize(420, 520));
  EXPECT_EQ(grab(w).size() / w->devicePixelRatio(), QSize(420, 520));

  EXPECT_EQ(shownScreenName(w), c.screen);
  const QStringList texts = visibleTexts(w);
  EXPECT_TRUE(texts.contains(QStringLiteral("Korventa Support"))) << texts.join('|').toStdString();
  EXPECT_TRUE(texts.contains(kStatus)) << "header status line";
  for (const QString& t : c.expectedTexts)
    EXPECT_TRUE(texts.contains(t)) << "missing: " << t.toStdString() << "\nin: " << texts.join('|').toStdString();
  for (const QString& t : c.absentTexts)
    EXPECT_FALSE(texts.contains(t)) << "unexpected: " << t.toStdString();
  EXPECT_EQ(visibleButtons(w->contentItem()), c.buttons);
  // While a supporter sees the screen, the title says so.
  EXPECT_EQ(w->title(), c.sessionRunning ? QStringLiteral("Korventa Support — Bildschirm wird geteilt")
                                         : QStringLiteral("Korventa Support"));
  if (!c.durationPrefix.isEmpty()) {
    QObject* duration = findItem(w, "sessionDuration");
    ASSERT_NE(duration, nullptr);
    EXPECT_TRUE(duration->property("text").toString().startsWith(c.durationPrefix))
        << duration->property("text").toString().toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(EachScreen, SupportViewScreens, ::testing::ValuesIn(screenCases()),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores here, so
                           // "permissions-none" becomes "permissions_none". The results must stay
                           // unique, so two names must not differ only in "-" and "_".
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace korventa::test
