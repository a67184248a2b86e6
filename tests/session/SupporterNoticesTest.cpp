// Notices to the supporter: the messages as tables, and when the extension sends them.

#include "session/SupporterNotice.h"
#include "session/SupporterNotices.h"

#include "tests/support/EventLoop.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace korventa {
namespace {

using supporternotice::WatchOnlyReason;
using test::pumpFor;
using test::waitUntil;

// Checks the notices a supporter gets, in two halves. The first compares the message builders'
// output with whole JSON texts and checks how they count and cut characters. The second drives a
// SupporterNotices object through begin, events and end, with a callback that stores each message
// in a list, so a test can see what was sent and in which order. QJsonObject keeps its keys
// sorted, so the expected texts must list theirs alphabetically.
QString json(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The count and the listed characters are separate: the list is cut at 64 while the count keeps
// the full number, and " …" is added when the count exceeds what is listed. With "ä" and 5, one
// character is listed for five skipped, so the mark appears; with "äö" and 0 the count becomes 2
// and it does not.
TEST(SupporterNotice, UntypableCharactersAsTable) {
  const QString emoji = QString::fromUtf8("😀");
  // Six more than the list holds, so this row gives 64 characters, a count of 70 and the " …"
  // mark.
  const QString seventy = QString(70, QChar(u'ß'));
  struct Row {
    const char* what;
    QString characters;
    int count;
    QString expected;
  };
  // Singular and plural differ in both languages, so counts of 1 and 2 each have a row. The
  // percent row guards against filling the text in with chained arg() calls, where a "%1" typed by
  // the supporter would be taken for a placeholder.
  const Row rows[] = {
      {"one character", QStringLiteral("ü"), 1,
       QStringLiteral(R"({"characters":"ü","code":"untypable","count":1,)"
                      R"("de":"1 Zeichen konnte auf dem Gerät nicht getippt werden: ü",)"
                      R"("en":"1 character could not be typed on the device: ü","kind":"notice"})")},
      {"two characters", QStringLiteral("üß"), 2,
       QStringLiteral(R"({"characters":"üß","code":"untypable","count":2,)"
                      R"("de":"2 Zeichen konnten auf dem Gerät nicht getippt werden: üß",)"
                      R"("en":"2 characters could not be typed on the device: üß","kind":"notice"})")},
      {"a character outside the BMP counts once", emoji, 1,
       QStringLiteral(R"({"characters":"%1","code":"untypable","count":1,)"
                      R"("de":"1 Zeichen konnte auf dem Gerät nicht getippt werden: %1",)"
                      R"("en":"1 character could not be typed on the device: %1","kind":"notice"})")
           .arg(emoji)},
      {"more skipped than listed", QStringLiteral("ä"), 5,
       QStringLiteral(R"({"characters":"ä","code":"untypable","count":5,)"
                      R"("de":"5 Zeichen konnten auf dem Gerät nicht getippt werden: ä …",)"
                      R"("en":"5 characters could not be typed on the device: ä …","kind":"notice"})")},
      {"a count below the characters given is raised", QStringLiteral("äö"), 0,
       QStringLiteral(R"({"characters":"äö","code":"untypable","count":2,)"
                      R"("de":"2 Zeichen konnten auf dem Gerät nicht getippt werden: äö",)"
                      R"("en":"2 characters could not be typed on the device: äö","kind":"notice"})")},
      {"the list stops at 64", seventy, 70,
       QStringLiteral(R"({"characters":"%1","code":"untypable","count":70,)"
                      R"("de":"70 Zeichen konnten auf dem Gerät nicht getippt werden: %1 …",)"
                      R"("en":"70 characters could not be typed on the device: %1 …","kind":"notice"})")
           .arg(QString(64, QChar(u'ß')))},
      {"percent signs stay as they are", QStringLiteral("%1"), 2,
       QStringLiteral(R"({"characters":"%1","code":"untypable","count":2,)"
                      R"("de":"2 Zeichen konnten auf dem Gerät nicht getippt werden: %1",)"
                      R"("en":"2 characters could not be typed on the device: %1","kind":"notice"})")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Comparing the whole text also catches an extra, missing or renamed key, which checks on
    // single values would miss.
    EXPECT_EQ(json(supporternotice::untypable(row.characters, row.count)), row.expected);
  }
}

TEST(SupporterNotice, WatchOnlyAsTable) {
  struct Row {
    WatchOnlyReason reason;
    QString expected;
  };
  const Row rows[] = {
      {WatchOnlyReason::personAllowedWatchingOnly,
       QStringLiteral(R"({"code":"watchOnly",)"
                      R"("de":"Die Person am Gerät hat nur das Zusehen erlaubt: Maus und Tastatur werden nicht ausgeführt.",)"
                      R"("en":"The person at the device allowed watching only: mouse and keyboard are not carried out.",)"
                      R"("kind":"notice","reason":"person"})")},
      {WatchOnlyReason::desktopOffersNoInput,
       QStringLiteral(R"({"code":"watchOnly","de":"Dieses Gerät bietet keine Fernsteuerung an: Du kannst nur zusehen.",)"
                      R"("en":"This device offers no remote control: you can only watch.","kind":"notice",)"
                      R"("reason":"desktop"})")},
  };
  for (const Row& row : rows) EXPECT_EQ(json(supporternotice::watchOnly(row.reason)), row.expected);
}

// Characters are counted as code points, not as UTF-16 units, and a surrogate pair is not split.
// Three emoji are 6 units but 3 characters, and the first two of them take 4 units; "a" plus an
// emoji takes 3.
TEST(SupporterNotice, CharactersCountedAndCutWhole) {
  const QString emoji = QString::fromUtf8("😀");
  struct Row {
    QString text;
    qsizetype count;
    qsizetype firstTwoSize;  // UTF-16 units of the first two characters
  };
  const Row rows[] = {
      {QString(), 0, 0},
      {QStringLiteral("a"), 1, 1},
      {QStringLiteral("abc"), 3, 2},
      {emoji + emoji + emoji, 3, 4},
      {QStringLiteral("a") + emoji, 2, 3},
      {QString(QChar(0xD83D)), 1, 1},  // a lone surrogate is one character
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.toStdString());
    EXPECT_EQ(supporternotice::characterCount(row.text), row.count);
    // Texts shorter than two characters come back at their full length, so the empty text gives 0
    // and "a" gives 1.
    EXPECT_EQ(supporternotice::firstCharacters(row.text, 2).size(), row.firstTwoSize);
  }
}

// The session is not begun during set-up, because some tests must install watchOnlyReason or
// report a lock before begin().
class NoticesTest : public ::testing::Test {
 protected:
  void begin() {
    notices_.begin([this](const QJsonObject& message) { sent_.append(message); });
  }
  // Reduces each message to "code:reason". A notice without a reason yields an empty string there,
  // so it keeps a trailing colon, as in "screenLocked:".
  QStringList codes() const {
    QStringList codes;
    for (const QJsonObject& message : sent_) {
      codes << message.value("code").toString() + ":" + message.value("reason").toString();
    }
    return codes;
  }

  SupporterNotices notices_;
  // The tests' watchOnlyReason callback reads this at each call, so changing it between two events
  // changes the answer the notices get.
  WatchOnlyReason reason_ = WatchOnlyReason::none;
  QList<QJsonObject> sent_;
};

TEST_F(NoticesTest, UntypableCharactersOfATextGoOutAsOneNotice) {
  begin();
  // Three separate reports must end up in one message, in the order they were made.
  for (const char* character : {"ü", "ß", "😀"}) notices_.reportUntypable(QString::fromUtf8(character));
  EXPECT_TRUE(sent_.isEmpty());  // gathered first
  // An assertion that stops the test, since first() below needs a list that is not empty.
  ASSERT_TRUE(waitUntil([&] { return !sent_.isEmpty(); }));
  EXPECT_EQ(sent_.first().value("characters").toString(), QString::fromUtf8("üß😀"));
  EXPECT_EQ(sent_.first().value("count").toInt(), 3);

  // A later character is a notice of its own; the list stops at its limit, the count does not.
  for (int i = 0; i < 100; ++i) notices_.reportUntypable(QStringLiteral("ä"));
  ASSERT_TRUE(waitUntil([&] { return sent_.size() == 2; }));
  EXPECT_EQ(sent_.last().value("characters").toString(), QString(64, QChar(u'ä')));
  EXPECT_EQ(sent_.last().value("count").toInt(), 100);
  // Waiting two gather times shows that no repeated or empty notice follows once the gathered
  // characters are sent.
  pumpFor(2 * SupporterNotices::gatherTime);
  EXPECT_EQ(sent_.size(), 2);
}

TEST_F(NoticesTest, GatheredCharactersGoOutAtTheEndAndNothingAfterIt) {
  begin();
  notices_.reportUntypable(QStringLiteral("ö"));
  // end() sends what is gathered before it returns: the size is checked right after it, with no
  // waiting in between.
  notices_.end();
  ASSERT_EQ(sent_.size(), 1);
  EXPECT_EQ(sent_.first().value("characters").toString(), QStringLiteral("ö"));
  notices_.reportUntypable(QStringLiteral("ä"));
  notices_.controlAnswered();
  // Long enough for a notice gathered after end() to show up, if one had been started.
  pumpFor(2 * SupporterNotices::gatherTime);
  EXPECT_EQ(sent_.size(), 1);
}

TEST_F(NoticesTest, WatchOnlyIsToldWhenTheChannelOpensAndTheAnswerIsKnown) {
  notices_.watchOnlyReason = [this] { return reason_; };
  struct Row {
    const char* what;
    WatchOnlyReason reasonAtOpen;
    WatchOnlyReason reasonAfterAnswer;
    QStringList expected;
  };
  const Row rows[] = {
      {"control granted", WatchOnlyReason::none, WatchOnlyReason::none, {}},
      {"answered before the channel opened", WatchOnlyReason::personAllowedWatchingOnly,
       WatchOnlyReason::personAllowedWatchingOnly, {"watchOnly:person"}},
      {"answered after the channel opened", WatchOnlyReason::none, WatchOnlyReason::personAllowedWatchingOnly,
       {"watchOnly:person"}},
      {"the desktop offers no input", WatchOnlyReason::desktopOffersNoInput, WatchOnlyReason::desktopOffersNoInput,
       {"watchOnly:desktop"}},
  };
  // All rows share one notices_ object, so what was told in one session must not silence the next:
  // the second and third rows expect the same notice.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sent_.clear();
    begin();
    // From the third row on, reason_ still holds the previous row's watch-only answer here, so the
    // silence comes from the missing channel and not from a reason of none.
    notices_.controlAnswered();  // no channel yet: nothing to tell
    EXPECT_TRUE(sent_.isEmpty());
    reason_ = row.reasonAtOpen;
    notices_.channelOpened();
    // Where the reason was already known at opening, channelOpened() has told it and both answers
    // below stay silent. In the third row opening finds none, so the first answer sends the notice
    // and the second adds nothing.
    reason_ = row.reasonAfterAnswer;
    notices_.controlAnswered();
    notices_.controlAnswered();  // told once
    EXPECT_EQ(codes(), row.expected);
    notices_.end();
  }
}

// Telling once applies to repeated answers, not to channels: a second channel gets the notice even
// though the first already had it.
TEST_F(NoticesTest, EveryChannelThatOpensLearnsOfWatchOnly) {
  notices_.watchOnlyReason = [this] { return reason_; };
  reason_ = WatchOnlyReason::personAllowedWatchingOnly;
  begin();
  notices_.channelOpened();
  notices_.channelOpened();
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(codes(), (QStringList{"watchOnly:person", "watchOnly:person"}));
}

// The lock is told when it happens on an open channel, to a channel that opens while locked, and not
// again for a repeated report; before a session or a channel nothing goes out.
TEST_F(NoticesTest, TheScreenLockIsToldOnTheOpenChannels) {
  notices_.screenLockChanged(true);  // locked before the session: told once a channel opens
  begin();
  EXPECT_TRUE(sent_.isEmpty());
  // Sends the first notice, from the lock state kept since before begin(). The repeated true after
  // it is silent, the change to false sends the second, and the repeated false is silent again.
  notices_.channelOpened();
  notices_.screenLockChanged(true);
  notices_.screenLockChanged(false);
  notices_.screenLockChanged(false);
  notices_.end();
  notices_.screenLockChanged(true);  // no session
  // Stops the test on a mismatch, so the at() calls below have both messages to read.
  ASSERT_EQ(codes(), (QStringList{"screenLocked:", "screenLocked:"}));
  EXPECT_TRUE(sent_.at(0).value("locked").toBool());
  EXPECT_FALSE(sent_.at(1).value("locked").toBool());
  EXPECT_TRUE(sent_.at(0).value("de").toString().startsWith(QString::fromUtf8("Bildschirm gesperrt — Freigabe pausiert")));
  EXPECT_TRUE(sent_.at(1).value("en").toString().startsWith(QString::fromUtf8("Screen unlocked")));
}

// handle() returns true when it has taken the message and false when another receiver should get
// it. A notice coming in is taken without any answer being sent.
TEST_F(NoticesTest, NoticesFromTheSupporterAreDroppedOtherKindsLeftToOthers) {
  begin();
  EXPECT_TRUE(notices_.handle(QJsonObject{{"kind", "notice"}, {"code", "watchOnly"}}));
  EXPECT_FALSE(notices_.handle(QJsonObject{{"kind", "clipboard"}}));
  EXPECT_TRUE(sent_.isEmpty());
}

}  // namespace
}  // namespace korventa
