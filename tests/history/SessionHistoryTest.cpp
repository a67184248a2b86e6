// The tally of what moved in a session (within what the server takes) and the person's history file:
// bounded, kept across runs, and safe against a damaged or oversized file.
#include "history/SessionHistory.h"
#include "history/SessionTally.h"
#include "server/audit/SessionReport.h"
#include "signalling/SignalProtocol.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace korventa {
namespace {

using Direction = SessionTally::Direction;

// Gives the raw 32-byte digest, not hex text.
QByteArray sha(const QByteArray& content) { return QCryptographicHash::hash(content, QCryptographicHash::Sha256); }

TEST(SessionTally, CountsWithoutContentAndStaysWithinWhatTheServerTakes) {
  SessionTally tally;
  tally.clipboardMoved(Direction::toPerson, 12);
  tally.clipboardMoved(Direction::toPerson, 30);
  tally.clipboardMoved(Direction::fromPerson, 5);
  tally.chatMoved(Direction::fromPerson);
  // The largest report: every listed file with a name of 255 bytes that JSON has to escape.
  const QString worstName = QString(255, u'\\');
  // Three files more than the list holds. Each name is 256 characters, one over the limit, so the
  // cut has to drop the final x. JSON doubles every backslash, which makes a 255-byte name 510
  // bytes in the message.
  for (int i = 0; i < SessionTally::maxListedFiles + 3; ++i) {
    tally.fileMoved(i % 2 ? Direction::fromPerson : Direction::toPerson, worstName + u'x', 1ll << 40, sha("x"));
  }
  // The list is already full, so this file too is only counted: 3 + 1 = 4 omitted.
  tally.fileMoved(Direction::toPerson, "ohne Prüfsumme", 1, QByteArray());

  const QJsonObject moved = tally.toJson();
  EXPECT_EQ(moved.value("files").toArray().size(), SessionTally::maxListedFiles);
  EXPECT_EQ(moved.value("filesOmitted").toInt(), 4);
  EXPECT_EQ(moved.value("files").toArray().first().toObject().value("name").toString(), worstName)
      << "cut to 255 bytes";
  // Two texts to the person, 12 + 30 = 42 bytes; only counts and sizes are reported.
  EXPECT_EQ(moved.value("clipboard").toObject(),
            (QJsonObject{{"toPerson", QJsonObject{{"count", 2}, {"bytes", 42}}},
                         {"fromPerson", QJsonObject{{"count", 1}, {"bytes", 5}}}}));
  EXPECT_EQ(moved.value("chat").toObject(), (QJsonObject{{"toPerson", 0}, {"fromPerson", 1}}));

  const QJsonObject message = sessionReportMessage("s1", moved);
  EXPECT_LE(compactJson(message).size(), kMaxInboundMessageBytes) << "the server closes a connection for more";
  const std::optional<QJsonObject> kept = server::readSessionReport(message);
  ASSERT_TRUE(kept);
  // The server's reader has to keep the report unchanged. If the limits on the two sides drifted
  // apart, a full report would be refused or altered here.
  EXPECT_EQ(*kept, moved);
}

TEST(SessionTally, FileNamesBecomePrintableAndAreCutBetweenCharacters) {
  struct Case {
    const char* what;
    QString name;
    QString sent;
  };
  // Each ä takes two bytes, so a limit of 255 leaves 127 of them, 254 bytes; a 128th would end at
  // byte 256.
  const QString umlauts = QString(200, u'ä');  // 400 bytes
  const Case cases[] = {
      {"plain", "Rechnung.pdf", "Rechnung.pdf"},
      {"control characters", QStringLiteral("a\nb\u0085c\u007f"), QStringLiteral("a\ufffdb\ufffdc\ufffd")},
      {"cut in UTF-8", umlauts, QString(127, u'ä')},
      {"a lone surrogate", QString(QChar(0xd800)) + "x", QStringLiteral("\ufffdx")},
      {"a pair at the cut", QString(126, u'ä') + QStringLiteral("a\U0001F600"), QString(126, u'ä') + "a"},
      {"nothing", "", "Datei"},
  };
  for (const Case& c : cases) {
    SessionTally tally;
    tally.fileMoved(Direction::toPerson, c.name, 1, sha("x"));
    const QString sent = tally.toJson().value("files").toArray().first().toObject().value("name").toString();
    EXPECT_EQ(sent, c.sent) << c.what;
    // A repaired or shortened name must still pass the server's own check of the report.
    EXPECT_TRUE(server::readSessionReport(sessionReportMessage("s", tally.toJson()))) << c.what;
  }
}

// Leaves verified unset, so tests that read it back see the default.
SessionHistory::Session session(const QString& supporter, qint64 startedAtMs) {
  SessionHistory::Session s;
  s.supporter = supporter;
  s.startedAtMs = startedAtMs;
  s.durationMs = 90'000;
  s.moved.fileMoved(Direction::toPerson, "Bericht.pdf", 2048, sha("Bericht"));
  s.moved.chatMoved(Direction::toPerson);
  return s;
}

// Each test gets its own empty temporary directory. The "data" folder in the path does not exist
// at first, so a history that saves there has to create it.
class History : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QString path() const { return dir.filePath("data/history.json"); }
  // Closing happens when f goes out of scope, so the content is on disk before the caller loads
  // it. The assertion on failure leaves only this helper, not the calling test.
  void writeFile(const QByteArray& content) {
    QDir().mkpath(dir.filePath("data"));
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  }
  QTemporaryDir dir;
};

TEST_F(History, KeepsTheNewestSessionsAcrossRunsInAFileOnlyThePersonCanRead) {
  {
    // The inner block ends this object's life before the second one loads, so what is checked
    // below can come only from the file.
    SessionHistory history(path());
    // A missing file counts as a fresh start, not as damage.
    EXPECT_EQ(history.load(), SessionHistory::Load::fresh);
    // Five sessions too many: Supporter 1 to 5 fall out, and Supporter 6 becomes the oldest one
    // kept.
    for (int i = 1; i <= SessionHistory::maxEntries + 5; ++i) history.add(session(QStringLiteral("Supporter %1").arg(i), i));
    EXPECT_EQ(history.size(), SessionHistory::maxEntries);
  }
  // In Qt's permission flags 0x0070 covers the group and 0x0007 everyone else; the owner's bits
  // lie above the mask.
  EXPECT_EQ(QFile::permissions(path()) & 0x0077, 0) << "nobody but the owner";
  SessionHistory again(path());
  EXPECT_EQ(again.load(), SessionHistory::Load::read);
  // Entries come newest first, the reverse of the order in which they were added.
  const QVariantList entries = again.entries();
  ASSERT_EQ(entries.size(), SessionHistory::maxEntries);
  const QVariantMap newest = entries.first().toMap();
  EXPECT_EQ(newest.value("supporter").toString(), QStringLiteral("Supporter %1").arg(SessionHistory::maxEntries + 5));
  EXPECT_EQ(newest.value("verified").toBool(), false);
  EXPECT_EQ(newest.value("durationMs").toLongLong(), 90'000);
  EXPECT_EQ(newest.value("files").toList().first().toMap().value("name").toString(), "Bericht.pdf");
  EXPECT_EQ(newest.value("chat").toMap().value("toPerson").toInt(), 1);
  EXPECT_EQ(entries.last().toMap().value("supporter").toString(), "Supporter 6");
}

TEST_F(History, ADamagedOrOversizedFileIsSetAsideAndTheHistoryStartsAgain) {
  // A file the history itself wrote serves as the base of the oversized case, so its beginning is
  // genuine content.
  const QByteArray valid = [] {
    QTemporaryDir d;
    {
      SessionHistory h(d.filePath("h.json"));
      h.add(session("Anna", 1));
    }
    QFile f(d.filePath("h.json"));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }();
  struct Case {
    const char* what;
    QByteArray content;
  };
  // The binary case passes its length because the first byte is zero and would otherwise end the
  // string. In the oversized case the padding alone is maxFileBytes long, so the file exceeds the
  // limit however short the rest is.
  const Case cases[] = {
      {"not JSON", "{\"format\":1,\"sessions\":[{\"supp"},
      {"binary", QByteArray("\x00\xff\xfe", 3)},
      {"a list", "[]"},
      {"another format", "{\"format\":2,\"sessions\":[]}"},
      {"sessions not a list", "{\"format\":1,\"sessions\":{}}"},
      {"oversized", valid.left(valid.size() - 2) + "," + QByteArray(SessionHistory::maxFileBytes, ' ') + "]}"},
  };
  for (const Case& c : cases) {
    writeFile(c.content);
    SessionHistory history(path());
    EXPECT_EQ(history.load(), SessionHistory::Load::damaged) << c.what;
    EXPECT_EQ(history.size(), 0) << c.what;
    // Loading moves the damaged file away, so a later save cannot overwrite what was in it.
    EXPECT_FALSE(QFile::exists(path())) << c.what;
    QFile aside(path() + ".damaged");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly)) << c.what;
    EXPECT_EQ(aside.readAll(), c.content) << c.what << ": kept as it was";
    history.add(session("Bert", 2));
    // The new object is never told to load, yet must count the one session on file; nothing of the
    // damaged content is carried over.
    EXPECT_EQ(SessionHistory(path()).size(), 1) << c.what << ": a fresh file after the next session";
    // The ".damaged" copy stays, so from the second case on, setting a file aside also has to
    // replace an older copy.
    QFile::remove(path());
  }
}

TEST_F(History, EntriesOutOfBoundsAreLeftOut) {
  SessionHistory source(dir.filePath("source.json"));
  source.add(session("Anna", 1));
  // Starting from an entry the history produced makes every field valid, so each variant below is
  // wrong in just one field.
  const QJsonObject good = QJsonObject::fromVariantMap(source.entries().first().toMap());
  auto with = [&](const char* key, const QJsonValue& value) {
    QJsonObject e = good;
    e.insert(key, value);
    return e;
  };
  QJsonArray files;
  // The <= makes this one file more than an entry may hold.
  for (int i = 0; i <= SessionHistory::maxFilesPerEntry; ++i) files.append(good.value("files").toArray().first());
  // Valid entries stand first and last, so the test also shows that a bad entry does not stop the
  // reading of those after it. The two are identical and both count: duplicates are not merged.
  const QJsonArray sessions{good,
                            with("supporter", QString(SessionHistory::maxNameLength + 1, u'x')),
                            with("verified", "ja"),
                            with("startedAtMs", -5),
                            with("durationMs", 1.5),
                            with("files", files),
                            with("chat", QJsonObject{{"toPerson", "1"}}),
                            with("clipboard", QJsonObject{}),
                            QJsonValue(3),
                            good};
  writeFile(QJsonDocument(QJsonObject{{"format", 1}, {"sessions", sessions}}).toJson());
  SessionHistory history(path());
  // Bad entries do not make the file damaged. Of ten, eight are dropped and two remain.
  EXPECT_EQ(history.load(), SessionHistory::Load::read);
  EXPECT_EQ(history.size(), 2);
}

}  // namespace
}  // namespace korventa
