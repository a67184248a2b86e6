// What the person does with the window, on a stand-in session: buttons by mouse, by keyboard (Tab, then
// Return/Enter) and by a screen reader's press action; selecting and copying the device ID and the code;
// the accessible names a screen reader reads.
#include "tests/app/ViewFixture.h"

#include "session/SessionStatus.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QClipboard>
#include <QGuiApplication>
#include <QJsonObject>
#include <QSet>
#include <QTest>

namespace korventa::test {
namespace {

using Phase = FakeSupportSession::Phase;

// Shared by all tests below. Each test puts the session into a state, shows the window, acts on
// it, and then compares either the counts in session.calls or what the items show.
class SupportViewInteraction : public ViewFixture {
 protected:
  void activate() {
    // Activation is only a request to the platform and takes effect later, hence the wait. Tests
    // that send keys call this after showWindow(), so that focus and key handling work as in a
    // window in use.
    w()->requestActivate();
    ASSERT_TRUE(waitUntil([&] { return w()->isActive(); }));
  }
  QQuickItem* button(const char* text) { return findButton(w(), QString::fromUtf8(text)); }
  // value() gives 0 for an operation that was not called and adds no entry, so asking does not
  // disturb the checks on session.calls.size().
  int calls(const char* operation) const { return session.calls.value(QString::fromLatin1(operation)); }
  QString focusedButtonText() const {
    QQuickItem* focused = w()->activeFocusItem();
    return focused && focused->inherits("QQuickAbstractButton") ? focused->property("text").toString()
                                                                : QString();
  }
};

// One button in one session state. `operation` is both the key looked up in session.calls and the
// first part of the generated test name.
struct ClickCase {
  const char* button;
  const char* operation;
  bool screenGranted;
  bool accessibilityGranted;
  Phase phase;
  bool sessionRunning;
  int openButtonIndex;  // which of several equal "Öffnen" buttons (tree order)
  // Last and with a default, so that just the rows for the reconfirm question have to give it.
  bool reconfirmPending = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClickCase; without it a failing case would be printed as raw bytes.
void PrintTo(const ClickCase& c, std::ostream* os) {
  *os << c.button << " -> " << c.operation << " #" << c.openButtonIndex;
}

class SupportViewButtons : public SupportViewInteraction,
                           public ::testing::WithParamInterface<ClickCase> {};

// Every button calls its one operation once per click, by mouse, keyboard and screen reader alike.
TEST_P(SupportViewButtons, MouseKeyboardAndScreenReaderEachCallTheOperationOnce) {
  const ClickCase& c = GetParam();
  // The whole state is set before the window is shown, so the first screen built is already the
  // one that has the button.
  session.setScreenGranted(c.screenGranted);
  session.setAccessibilityGranted(c.accessibilityGranted);
  session.setPhase(c.phase);
  session.setSessionRunning(c.sessionRunning);
  session.setReconfirmPending(c.reconfirmPending);
  showWindow();
  activate();

  // Collects the visible buttons with this label in tree order. With no permission granted there
  // are three "Öffnen" buttons, at 0, 1 and 2; once the screen is granted its row offers none, and
  // the one for accessibility moves to 0.
  QList<QQuickItem*> candidates;
  for (QQuickItem* b : allItems(w()->contentItem()))
    if (b->inherits("QQuickAbstractButton") && b->isVisible() &&
        b->property("text").toString() == QString::fromUtf8(c.button))
      candidates << b;
  // Must end the test here: at() may not be called with an index beyond the list.
  ASSERT_GT(candidates.size(), c.openButtonIndex) << c.button;
  QQuickItem* target = candidates.at(c.openButtonIndex);

  // Mouse.
  clickItem(w(), target);
  // The counts are not reset between the kinds of input, so they add up: 1 after the mouse, 2
  // after Return, 3 after Enter, 4 after Space and 5 after the press action.
  EXPECT_EQ(calls(c.operation), 1) << "mouse";
  // size() is the number of different operations called, so 1 means that no second operation was
  // set off along with the expected one.
  EXPECT_EQ(session.calls.size(), 1) << "nothing else was called";

  // Keyboard: Tab until the button has the focus, then Return and Enter.
  bool reached = false;
  // At least one Tab is sent even if the click left the focus on the target; the focus then has to
  // come round to it again. The limit of eight keeps an unreachable button from looping for ever.
  for (int i = 0; i < 8 && !reached; ++i) {
    QTest::keyClick(w(), Qt::Key_Tab);
    reached = w()->activeFocusItem() == target;
  }
  ASSERT_TRUE(reached) << "Tab reaches " << c.button;
  // Qt has separate key codes for Return on the main keyboard and Enter on the keypad, so both are
  // tried.
  QTest::keyClick(w(), Qt::Key_Return);
  EXPECT_EQ(calls(c.operation), 2) << "Return";
  QTest::keyClick(w(), Qt::Key_Enter);
  EXPECT_EQ(calls(c.operation), 3) << "Enter";
  QTest::keyClick(w(), Qt::Key_Space);
  EXPECT_EQ(calls(c.operation), 4) << "Space";

  // Screen reader: the press action of the button's accessible interface.
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(target);
  // Checked before use, since an item without accessibility support gives a null interface, and an
  // interface without actions a null action interface.
  ASSERT_TRUE(accessible && accessible->actionInterface());
  EXPECT_EQ(accessible->role(), QAccessible::Button);
  EXPECT_EQ(accessible->text(QAccessible::Name), QString::fromUtf8(c.button));
  accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  // Lets pending events run before counting, so that a call arriving late, or a second one, is
  // included in the "exactly once" check.
  pumpFor(std::chrono::milliseconds(20));
  EXPECT_EQ(calls(c.operation), 5) << "press action, exactly once";
  EXPECT_EQ(session.calls.size(), 1) << "still nothing else was called";
}

// The columns after the operation are screen granted, accessibility granted, phase, session
// running, and the index among equal buttons. "hangup" appears three times because three states
// offer it: connected, connecting with a session still running, and the reconfirm question, where
// its button reads "Beenden".
INSTANTIATE_TEST_SUITE_P(
    EachButton, SupportViewButtons,
    ::testing::Values(
        ClickCase{"Öffnen", "requestScreenCapture", false, false, Phase::ready, false, 0},
        ClickCase{"Öffnen", "requestAccessibility", false, false, Phase::ready, false, 1},
        ClickCase{"Öffnen", "requestInputMonitoring", false, false, Phase::ready, false, 2},
        ClickCase{"Öffnen", "requestAccessibility", true, false, Phase::ready, false, 0},
        ClickCase{"Erneut prüfen", "refreshPermissions", false, true, Phase::ready, false, 0},
        ClickCase{"Ablehnen", "deny", true, true, Phase::incoming, false, 0},
        ClickCase{"Zulassen", "approve", true, true, Phase::incoming, false, 0},
        ClickCase{"Verbindung beenden", "hangup", true, true, Phase::connected, true, 0},
        ClickCase{"Verbindung beenden", "hangup", true, true, Phase::connecting, true, 0},
        ClickCase{"Fortsetzen", "continueSession", true, true, Phase::connected, true, 0, true},
        ClickCase{"Beenden", "hangup", true, true, Phase::connected, true, 0, true}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the operation is used and not
      // the label with its umlauts and spaces. The index keeps repeated operations apart:
      // hangup_7, hangup_8 and hangup_10.
      return std::string(info.param.operation) + "_" + std::to_string(info.index);
    });

// The person's switches flip by mouse, Space and a screen reader's toggle action, and each flip reaches the
// session's switches.
TEST_F(SupportViewInteraction, SwitchesFlipByMouseKeyboardAndScreenReader) {
  session.setPhase(Phase::connected);
  session.setSessionRunning(true);
  showWindow();
  activate();
  struct Row {
    const char* item;
    const char* property;
    QString name;
  };
  // `item` is the object name in the QML, `property` the name in session.allowances, and `name`
  // what a screen reader should say.
  for (const Row& row : {Row{"allowControlSwitch", "control", QStringLiteral("Steuerung erlauben")},
                         Row{"allowClipboardSwitch", "clipboard", QStringLiteral("Zwischenablage teilen")},
                         Row{"allowFilesSwitch", "files", QStringLiteral("Dateien erlauben")}}) {
    QQuickItem* toggle = item(row.item);
    ASSERT_TRUE(toggle) << row.item;
    // Asks the session's allowance and not the switch, so a switch that merely looks flipped does
    // not pass.
    auto allowed = [&] { return session.allowances.property(row.property).toBool(); };
    // Each allowance starts on, and the three flips take it off, on and off again. A flip that did
    // nothing, or acted twice, would leave the opposite value at its check.
    ASSERT_TRUE(allowed());
    clickItem(w(), toggle);
    EXPECT_FALSE(allowed()) << row.item << " mouse";
    // Puts the focus on the switch directly; this test is about Space, not about the Tab order.
    toggle->forceActiveFocus();
    QTest::keyClick(w(), Qt::Key_Space);
    EXPECT_TRUE(allowed()) << row.item << " Space";
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(toggle);
    ASSERT_TRUE(accessible && accessible->actionInterface());
    EXPECT_EQ(accessible->role(), QAccessible::CheckBox);
    EXPECT_EQ(accessible->text(QAccessible::Name), row.name);
    accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(allowed()) << row.item << " toggle action";
    // The other half of the link: the value changed, and the switch on screen has to agree with
    // it.
    EXPECT_FALSE(toggle->property("checked").toBool()) << "the switch shows it";
  }
  // A change that comes from the session shows in the switch.
  session.allowances.setControl(true);
  // The loop left control off, so setting it to true is a real change. It also shows that the
  // flips made by the person did not cut the switch loose from the session's value.
  EXPECT_TRUE(item("allowControlSwitch")->property("checked").toBool());
}

// The chat: a message of the supporter marks the chat unread until the person is in the writing line;
// Enter sends, the text shows as plain text, and a text over the limit is said to be too long.
TEST_F(SupportViewInteraction, ChatSendsWithEnterAndMarksUnread) {
  session.setPhase(Phase::connected);
  session.setSessionRunning(true);
  QList<QJsonObject> sent;
  // Catches outgoing messages in a local list instead of a connection. The callback refers to that
  // list, so no chat message may be sent once the test body has ended.
  session.chat.begin([&](const QJsonObject& m) { sent << m; });
  session.chat.channelOpened();
  showWindow();
  activate();
  // Plays the supporter's side. The tags are there to show later that a message is not rendered as
  // markup.
  session.chat.handle(QJsonObject{{"kind", "chat"}, {"text", "<b>Hallo</b>"}});
  grab(w());
  EXPECT_TRUE(item("chatUnread")->isVisible());
  QQuickItem* input = item("chatInput");
  clickItem(w(), input);
  // The click puts the person into the writing line, which is what marks the waiting message as
  // read.
  EXPECT_EQ(session.chat.unread(), 0);
  EXPECT_FALSE(item("chatUnread")->isVisible());

  // Each character is sent as the text of a key event, because letters such as ü and ß are outside
  // the ASCII range that keyClick() can map to a key.
  for (const QChar c : QStringLiteral("Grüße <i>")) QTest::sendKeyEvent(QTest::Click, w(), Qt::Key_unknown, QString(c), Qt::NoModifier);
  QTest::keyClick(w(), Qt::Key_Return);
  // Exactly one message went out, with umlauts and tags unchanged, and after it the writing line
  // is empty for the next one.
  EXPECT_EQ(sent, (QList<QJsonObject>{{{"kind", "chat"}, {"text", "Grüße <i>"}}}));
  EXPECT_TRUE(input->property("text").toString().isEmpty());
  session.chat.handle(QJsonObject{{"kind", "chat"}, {"text", "noch eine"}});
  EXPECT_EQ(session.chat.unread(), 0) << "read at once while the person is in the writing line";

  // Gathers the text items of the message list in tree order, so the comparison below checks the
  // order of the messages as well as their words.
  QStringList shown;
  for (QQuickItem* line : allItems(item("chatMessages"))) {
    if (line->inherits("QQuickText")) {
      shown << line->property("text").toString();
      // Qt numbers plain text as 0. With automatic detection "<b>Hallo</b>" could be taken for
      // rich text, and the tags would vanish from the screen.
      EXPECT_EQ(line->property("textFormat").toInt(), 0) << "Text.PlainText";
    }
  }
  EXPECT_EQ(shown, (QStringList{"Supporter: <b>Hallo</b>", "Du: Grüße <i>", "Supporter: noch eine"}));

  // The euro sign takes three bytes in UTF-8, so 2000 characters make 6000 bytes: the text is
  // three times as long in bytes as in characters.
  input->setProperty("text", QString(2000, QChar(0x20AC)));  // 6000 bytes of UTF-8
  QTest::keyClick(w(), Qt::Key_Return);
  // Still the one message from before: the text that is too long is not passed on, and the person
  // is told why.
  EXPECT_EQ(sent.size(), 1);
  EXPECT_EQ(item("chatRefusal")->property("text").toString(), QStringLiteral("Die Nachricht ist zu lang."));
}

TEST_F(SupportViewInteraction, ClickingOpenChangesNothingInTheWindowByItself) {
  session.setScreenGranted(false);
  showWindow();
  clickItem(w(), button("Öffnen"));
  EXPECT_EQ(calls("requestScreenCapture"), 1);
  grab(w());
  EXPECT_EQ(shownScreenName(w()), "permissionsScreen");
  EXPECT_TRUE(button("Öffnen")) << "the row keeps its button until the flags are queried again";
}

TEST_F(SupportViewInteraction, DeviceIdAndCodeCanBeSelectedAndCopiedOtherTextsCannot) {
  showWindow();
  activate();
  QQuickItem* screen = shownScreen(w());
  for (const char* name : {"deviceId", "code"}) {
    SCOPED_TRACE(name);
    QQuickItem* field = findItem(screen, name);
    ASSERT_TRUE(field);
    const QString value = field->property("text").toString();
    // Mouse events take window coordinates, so the points are mapped from the field to the scene.
    // They lie one pixel inside the left and right edges at half height, so the drag covers the
    // whole text.
    const QPoint from = field->mapToScene(QPointF(1, field->height() / 2)).toPoint();
    const QPoint to = field->mapToScene(QPointF(field->width() - 1, field->height() / 2)).toPoint();
    QTest::mousePress(w(), Qt::LeftButton, Qt::NoModifier, from);
    // Moves in ten steps, as a real drag does, and the tenth lands exactly on `to`. Multiplying
    // before dividing keeps the steps even: over 200 pixels they are 20, 40 and so on up to 200.
    for (int step = 1; step <= 10; ++step)
      QTest::mouseMove(w(), from + (to - from) * step / 10);
    QTest::mouseRelease(w(), Qt::LeftButton, Qt::NoModifier, to);
    EXPECT_EQ(field->property("selectedText").toString(), value);
    QTest::keyClick(w(), Qt::Key_C, Qt::ControlModifier);
    // The clipboard may be updated with a delay, hence the wait. In the second round it still
    // holds the device ID, so the check passes only once the code has replaced it.
    EXPECT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text() == value; }))
        << "copied: " << QGuiApplication::clipboard()->text().toStdString();
    // Read-only: typing changes nothing.
    QTest::keyClick(w(), Qt::Key_X);
    // The value is still selected from the drag, so in an editable field X would replace all of it
    // and Backspace would then delete the rest; one comparison afterwards covers both keys.
    QTest::keyClick(w(), Qt::Key_Backspace);
    EXPECT_EQ(field->property("text").toString(), value);
  }
  // Every other text of the screen is plain, unselectable text.
  QStringList editable;
  // These are the Qt Quick types whose text can be selected or edited; a plain Text item is
  // neither, so it stays out of the list.
  for (QQuickItem* it : allItems(screen))
    if (it->inherits("QQuickTextEdit") || it->inherits("QQuickTextInput")) editable << it->objectName();
  // Sorted so that the check does not depend on the order of the items on the screen.
  editable.sort();
  EXPECT_EQ(editable, (QStringList{"code", "deviceId"}));
}

TEST_F(SupportViewInteraction, ScreenReaderNamesForDeviceIdCodeAndStatus) {
  session.setStatus(QStringLiteral("ready"));
  showWindow();
  const auto nameOf = [](QQuickItem* item) {
    QAccessibleInterface* accessible = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return accessible ? accessible->text(QAccessible::Name) : QStringLiteral("<none>");
  };
  EXPECT_EQ(nameOf(item("deviceId")), "Geräte-ID 482 193 775");
  EXPECT_EQ(nameOf(item("code")), "Sicherheitscode 731904");
  EXPECT_EQ(nameOf(item("statusLine")), "Bereit für Verbindung");
  // Changed while the window is open, so the accessible name has to follow the signal and not just
  // the first value. The leading zeros must survive, as the code is text and not a number.
  session.setCode(QStringLiteral("000111"));
  EXPECT_EQ(nameOf(item("code")), "Sicherheitscode 000111") << "follows the renewed code";
  session.setStatus(QStringLiteral("serverLost"));
  EXPECT_EQ(nameOf(item("statusLine")), "Keine Verbindung zum Server — versuche erneut…");
}

// Every status code of the session reads in the status line (and to a screen reader) as the person's
// German line; a code without words would leave the line empty.
TEST_F(SupportViewInteraction, EveryStatusCodeReadsAsItsGermanLine) {
  struct Row {
    SessionStatus status;
    QString detail;
    QString shown;
  };
  // Serves as the detail for `connecting`, where it becomes part of the sentence. For
  // requestEndedByServer the detail is the whole line, and for `ended` it goes in the brackets,
  // which stay even when it is empty.
  const QString host = QStringLiteral("support.example:8443");
  const std::vector<Row> rows = {
      {SessionStatus::connecting, host, QStringLiteral("Verbinde mit support.example:8443…")},
      {SessionStatus::invalidHost, QStringLiteral("server name/with path"),
       QStringLiteral("Ungültige Serveradresse: server name/with path")},
      {SessionStatus::registering, {}, QStringLiteral("Registriere Gerät…")},
      {SessionStatus::serverLost, {}, QStringLiteral("Keine Verbindung zum Server — versuche erneut…")},
      {SessionStatus::ready, {}, QStringLiteral("Bereit für Verbindung")},
      {SessionStatus::permissionsMissing, {}, QStringLiteral("Berechtigungen fehlen")},
      {SessionStatus::establishing, {}, QStringLiteral("Verbindung wird aufgebaut…")},
      {SessionStatus::incomingRequest, {}, QStringLiteral("Verbindungsanfrage")},
      {SessionStatus::requestEnded, {}, QStringLiteral("Anfrage beendet")},
      {SessionStatus::requestEndedByServer, QStringLiteral("Anfrage abgelaufen"), QStringLiteral("Anfrage abgelaufen")},
      {SessionStatus::supporterConnected, {}, QStringLiteral("Supporter verbunden — dein Bildschirm wird übertragen")},
      {SessionStatus::hungUp, {}, QStringLiteral("Verbindung beendet")},
      {SessionStatus::peerLost, {}, QStringLiteral("Verbindung verloren")},
      {SessionStatus::noAnswer, {}, QStringLiteral("Verbindung beendet — keine Antwort")},
      {SessionStatus::ended, QStringLiteral("Supporter hat beendet"), QStringLiteral("Sitzung beendet (Supporter hat beendet)")},
      {SessionStatus::ended, {}, QStringLiteral("Sitzung beendet ()")},
      {SessionStatus::sharingCancelled, {}, QStringLiteral("Bildschirmfreigabe abgebrochen")},
      {SessionStatus::sharingRefused, {}, QStringLiteral("Bildschirmfreigabe abgelehnt")},
      {SessionStatus::sharingEnded, {}, QStringLiteral("Bildschirmfreigabe beendet")},
      {SessionStatus::sharingUnavailable, {}, QStringLiteral("Bildschirmfreigabe nicht möglich")},
      {SessionStatus::unsupportedVideo, {},
       QStringLiteral("Verbindung nicht möglich: Der Supporter bietet kein unterstütztes Videoformat an.")},
      {SessionStatus::unsupportedOffer, {},
       QStringLiteral("Verbindung nicht möglich: Das Verbindungsangebot des Supporters wird nicht unterstützt.")},
  };
  showWindow();
  // Fetched once and kept: the loop changes the status but not the phase, so the same screen and
  // the same item serve every row.
  QQuickItem* line = item("statusLine");
  ASSERT_TRUE(line);
  QSet<int> covered;
  for (const Row& row : rows) {
    SCOPED_TRACE(sessionStatusName(row.status).toStdString());
    // Kept as numbers so that the loop at the end can walk through the enum values.
    covered.insert(static_cast<int>(row.status));
    // The session carries the status as a name, so the row's enum value goes through
    // sessionStatusName(), and the view has to have words for that name.
    session.setStatus(sessionStatusName(row.status), row.detail);
    EXPECT_EQ(line->property("text").toString(), row.shown);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(line);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->text(QAccessible::Name), row.shown);
  }
  // Makes a new status without a row fail. The bound has to name the last value of the enum, with
  // no gaps before it; a status added behind unsupportedOffer is covered only once the bound
  // moves.
  for (int code = 0; code <= static_cast<int>(SessionStatus::unsupportedOffer); ++code)
    EXPECT_TRUE(covered.contains(code)) << "no row for " << sessionStatusName(SessionStatus(code)).toStdString();
}

// "Verlauf": opened from the ready screen, it lists the sessions with who, whether checked and what
// moved, fits the fixed window, and goes back with "Zurück" or when a request comes in.
TEST_F(SupportViewInteraction, HistoryOpensFromTheReadyScreenAndListsWhatMoved) {
  // Six sessions, enough to make the list scroll, added from oldest to newest with starts one hour
  // (3'600'000 ms) apart.
  for (int i = 0; i < 6; ++i) {
    SessionHistory::Session past;
    past.supporter = QStringLiteral("Erika Muster %1").arg(i);
    past.startedAtMs = 1767225600000 + i * 3'600'000;
    // 12 * 60'000 ms is 720'000 ms, which the list has to show as "12 Min.".
    past.durationMs = 12 * 60'000;
    // 3 * 1024 * 1024 is 3'145'728 bytes, expected below as "3,0 MB". That fixes the unit at 1024
    // * 1024 bytes; with a million bytes per MB it would read 3,1.
    past.moved.fileMoved(SessionTally::Direction::toPerson, QStringLiteral("Rechnung.pdf"), 3 * 1024 * 1024,
                         QByteArray(32, 'x'));
    // One message in each direction; the summary adds them up to "2 Chat-Nachrichten".
    past.moved.chatMoved(SessionTally::Direction::toPerson);
    past.moved.chatMoved(SessionTally::Direction::fromPerson);
    session.history.add(past);
  }
  showWindow();
  activate();
  saveScreenshot(w(), QStringLiteral("ready-screen-with-history"));
  QQuickItem* open = button("Verlauf");
  ASSERT_TRUE(open);
  // Maps the button's own rectangle to window coordinates so that its lower edge can be compared
  // with the window height.
  const QRectF openInWindow = open->mapRectToScene(QRectF(0, 0, open->width(), open->height()));
  EXPECT_LE(openInWindow.bottom(), w()->height());
  clickItem(w(), open);
  ASSERT_TRUE(waitUntil([&] { return shownScreenName(w()) == QStringLiteral("historyScreen"); }));
  grab(w());
  saveScreenshot(w(), QStringLiteral("history-screen"));
  const QStringList texts = visibleTexts(w());
  // The session added last. No row sets a verified flag, so the name must carry "(nicht geprüft)".
  EXPECT_TRUE(texts.contains(QStringLiteral("Erika Muster 5 (nicht geprüft)"))) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains(QStringLiteral("1 Datei empfangen · 2 Chat-Nachrichten"))) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains(QStringLiteral("Datei empfangen: Rechnung.pdf, 3,0 MB")));
  // Accepts the duration as a text of its own or at the end of a longer line, and leaves open what
  // stands before it.
  EXPECT_TRUE(texts.contains(QStringLiteral("12 Min."), Qt::CaseSensitive) ||
              std::any_of(texts.begin(), texts.end(), [](const QString& t) { return t.endsWith(QStringLiteral(" · 12 Min.")); }));
  // Counts cannot be negative, so a sum of 0 means that none of the three was called by opening
  // and reading the history.
  EXPECT_EQ(calls("hangup") + calls("approve") + calls("deny"), 0);

  QQuickItem* back = button("Zurück");
  ASSERT_TRUE(back);
  const QRectF inWindow = back->mapRectToScene(QRectF(0, 0, back->width(), back->height()));
  EXPECT_LE(inWindow.bottom(), w()->height()) << "the list scrolls; the button stays inside the window";
  clickItem(w(), back);
  ASSERT_TRUE(waitUntil([&] { return shownScreenName(w()) == QStringLiteral("readyScreen"); }));

  // A request in the middle of reading takes the window; after it the ready screen shows again.
  clickItem(w(), button("Verlauf"));
  // The history has to be open before the request comes in, or the next step would only test the
  // change from the ready screen.
  ASSERT_TRUE(waitUntil([&] { return shownScreenName(w()) == QStringLiteral("historyScreen"); }));
  session.setPhase(Phase::incoming);
  ASSERT_TRUE(waitUntil([&] { return shownScreenName(w()) == QStringLiteral("incomingScreen"); }));
  session.setPhase(Phase::ready);
  // The view returns to the ready screen and not to the history, so the request closed the history
  // rather than just covering it.
  ASSERT_TRUE(waitUntil([&] { return shownScreenName(w()) == QStringLiteral("readyScreen"); }));
}

TEST_F(SupportViewInteraction, AnEmptyHistorySaysSo) {
  showWindow();
  clickItem(w(), button("Verlauf"));
  ASSERT_TRUE(waitUntil([&] { return shownScreenName(w()) == QStringLiteral("historyScreen"); }));
  EXPECT_TRUE(visibleTexts(w()).contains(QStringLiteral("Noch keine Sitzungen auf diesem Computer.")));
}

}  // namespace
}  // namespace korventa::test
