// The audit table on a real SQLite file: rows can only be added, the filters of `korventa-server audit`,
// its two output forms, and the writer thread.
#include "server/audit/AuditFormat.h"
#include "server/audit/AuditLog.h"
#include "server/audit/AuditTable.h"
#include "server/store/Database.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

namespace korventa::server {
namespace {

// Checks the audit table on SQLite through its own functions: what is appended comes back
// unchanged and in order, and SQL that would alter it fails. The fixture gives each test a new
// database file with the table prepared, and event() builds the rows the tests append and read
// back. The format test passes records read from the table to the JSON and text writers. The last
// test lets AuditLog write through a connection of its own while the fixture's connection reads
// the same file.
AuditEvent event(AuditEvent::Kind kind, qint64 atMs, const QString& device, const QString& account = {}) {
  AuditEvent e;
  e.kind = kind;
  e.atMs = atMs;
  // The session ID follows from the time, so 1000 gives "s-1000" and events with different times
  // belong to different sessions.
  e.sessionId = QStringLiteral("s-%1").arg(atMs);
  e.deviceId = device;
  // An event counts as verified exactly when an account is given; without one the display name and
  // organisation stay empty too, and only the typed name tells who asked.
  e.verified = !account.isEmpty();
  e.account = account;
  e.displayName = account.isEmpty() ? QString() : QStringLiteral("Anna Berger");
  e.organisation = account.isEmpty() ? QString() : QStringLiteral("Beispiel GmbH");
  e.typedName = QStringLiteral("Anna");
  e.address = QStringLiteral("127.0.0.1");
  return e;
}

class AuditTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    database = open();
    ASSERT_TRUE(database);
    const MigrationResult r = prepareAuditTable(database->connection());
    ASSERT_TRUE(r.ok) << r.error.toStdString();
  }
  // Each call opens another connection to the same file, which is how the writer test gets a
  // second one to hold the lock.
  std::unique_ptr<Database> open() {
    QString error;
    auto db = Database::open(dir.filePath("korventa.sqlite"), &error);
    EXPECT_TRUE(db) << error.toStdString();
    return db;
  }
  void append(const std::vector<AuditEvent>& events) {
    QString error;
    ASSERT_TRUE(appendAuditEvents(database->connection(), events, &error)) << error.toStdString();
  }
  // A failed read is reported but does not stop the test; the caller then gets the rows delivered
  // up to that point.
  std::vector<AuditRecord> read(const AuditQuery& query = {}) {
    std::vector<AuditRecord> out;
    QString error;
    EXPECT_TRUE(readAuditRecords(database->connection(), query, [&](const AuditRecord& r) { out.push_back(r); }, &error))
        << error.toStdString();
    return out;
  }
  // Declared before the database, so it is destroyed after it: the connection is closed before the
  // directory is deleted.
  QTemporaryDir dir;
  std::unique_ptr<Database> database;
};

TEST_F(AuditTable, RowsCanBeAddedButNeverChangedOrRemoved) {
  AuditEvent report = event(AuditEvent::Kind::report, 1000, "111111111", "anna");
  report.moved = QJsonObject{{"chat", QJsonObject{{"toPerson", 2}, {"fromPerson", 1}}}};
  append({event(AuditEvent::Kind::request, 900, "111111111", "anna"), report});
  const std::vector<AuditRecord> before = read();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[1].event, report);

  // The statements aim at rows that exist, since a row trigger does not fire for a statement that
  // matches nothing. The last two reach row 1 through an INSERT whose seq is already taken, one by
  // replacing the row and one by turning into an update.
  const char* attempts[] = {
      "UPDATE audit_events SET outcome = 'accepted'",
      "UPDATE audit_events SET account = '' WHERE seq = 1",
      "DELETE FROM audit_events WHERE seq = 1",
      "DELETE FROM audit_events",
      // REPLACE deletes the row it conflicts with without firing delete triggers.
      "INSERT OR REPLACE INTO audit_events (seq, at_ms, kind, session_id, device_id, verified, account, display_name, "
      "organisation, typed_name, address, outcome, duration_ms, moved) "
      "VALUES (1, 0, 'request', '', '', 0, '', '', '', '', '', '', -1, '')",
      "INSERT INTO audit_events (seq, at_ms, kind, session_id, device_id, verified, account, display_name, "
      "organisation, typed_name, address, outcome, duration_ms, moved) "
      "VALUES (1, 0, 'request', '', '', 0, '', '', '', '', '', '', -1, '') ON CONFLICT (seq) DO UPDATE SET at_ms = 0",
  };
  for (const char* sql : attempts) {
    QSqlQuery q(database->connection());
    EXPECT_FALSE(q.exec(QString::fromLatin1(sql))) << sql;
    // The text shows that the table's own rule refused the statement; a mistyped column would fail
    // as well, but with another message.
    EXPECT_TRUE(q.lastError().text().contains("append-only")) << sql << ": " << q.lastError().text().toStdString();
  }
  // Comparing seq as well as the event would also reveal a row that had been deleted and written
  // again with the same content.
  const std::vector<AuditRecord> after = read();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].seq, before[i].seq);
    EXPECT_EQ(after[i].event, before[i].event);
  }
  // Preparing the table again (as every start does) changes nothing either.
  ASSERT_TRUE(prepareAuditTable(database->connection()).ok);
  EXPECT_EQ(read().size(), 2u);
}

TEST_F(AuditTable, FiltersByTimeAccountAndDevice) {
  append({event(AuditEvent::Kind::request, 1000, "111111111", "anna"),
          event(AuditEvent::Kind::request, 2000, "222222222", "bert"),
          event(AuditEvent::Kind::decision, 3000, "111111111"),
          event(AuditEvent::Kind::sessionEnd, 4000, "222222222", "anna")});
  struct Case {
    const char* what;
    AuditQuery query;
    std::vector<qint64> times;
  };
  // An unset time or an empty string means no filter, so "everything" includes the row at 3000
  // that has no account. Both ends belong to the window: since 2000 keeps the row at 2000, and
  // until 3000 keeps the one at 3000. Filters combine with "and": anna has rows at 1000 and 4000,
  // device 222222222 has 2000 and 4000, and only 4000 meets both.
  const Case cases[] = {
      {"everything", {}, {1000, 2000, 3000, 4000}},
      {"since, inclusive", {2000, std::nullopt, {}, {}}, {2000, 3000, 4000}},
      {"until, inclusive", {std::nullopt, 3000, {}, {}}, {1000, 2000, 3000}},
      {"a window", {1500, 3500, {}, {}}, {2000, 3000}},
      {"one account", {std::nullopt, std::nullopt, "anna", {}}, {1000, 4000}},
      {"one device", {std::nullopt, std::nullopt, {}, "111111111"}, {1000, 3000}},
      {"account and device", {std::nullopt, std::nullopt, "anna", "222222222"}, {4000}},
      {"an unknown account", {std::nullopt, std::nullopt, "nobody", {}}, {}},
      // A filter value is bound, never part of the SQL.
      {"quotes in a filter", {std::nullopt, std::nullopt, "' OR '1'='1", {}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<qint64> times;
    for (const AuditRecord& r : read(c.query)) times.push_back(r.event.atMs);
    EXPECT_EQ(times, c.times) << c.what;
  }
}

TEST_F(AuditTable, ExportsOneJsonObjectPerLineAndTextThatNoNameCanBreak) {
  AuditEvent request = event(AuditEvent::Kind::request, 1767225600123, "111111111");
  // The typed name comes from the person asking. This one holds a line feed followed by what looks
  // like a second record, and quotes that could end the quoted field early.
  request.typedName = QStringLiteral("Mallory\n2027-01-01T00:00:00.000Z  decision \"x\"");
  AuditEvent end = event(AuditEvent::Kind::sessionEnd, 1767225660123, "111111111", "anna");
  end.outcome = QStringLiteral("agent-hangup");
  end.durationMs = 60000;
  AuditEvent report = event(AuditEvent::Kind::report, 1767225661000, "111111111", "anna");
  report.moved = QJsonObject{
      {"files", QJsonArray{QJsonObject{{"direction", "toPerson"}, {"name", "a b.txt"}, {"size", 5},
                                       {"sha256", QString(64, u'a')}}}},
      {"filesOmitted", 0},
      {"clipboard", QJsonObject{{"toPerson", QJsonObject{{"count", 1}, {"bytes", 7}}},
                                {"fromPerson", QJsonObject{{"count", 0}, {"bytes", 0}}}}},
      {"chat", QJsonObject{{"toPerson", 3}, {"fromPerson", 4}}}};
  append({request, end, report});
  const std::vector<AuditRecord> records = read();
  ASSERT_EQ(records.size(), 3u);

  // JSON escapes the line feed inside the string, so the one real line feed is the one that ends
  // the record, and parsing gives back the name exactly as typed.
  const QByteArray line = auditJsonLine(records[0]);
  ASSERT_TRUE(line.endsWith('\n'));
  EXPECT_EQ(line.count('\n'), 1) << "a line feed in a name must not start a new record";
  const QJsonObject first = QJsonDocument::fromJson(line).object();
  EXPECT_EQ(first.value("at").toString(), "2026-01-01T00:00:00.123Z");
  EXPECT_EQ(first.value("kind").toString(), "request");
  EXPECT_EQ(first.value("typedName").toString(), request.typedName);
  EXPECT_EQ(first.value("verified").toBool(), false);
  // A request has neither a duration nor anything moved, so the keys are left out instead of
  // carrying placeholder values.
  EXPECT_FALSE(first.contains("durationMs"));
  EXPECT_FALSE(first.contains("moved"));

  const QJsonObject second = QJsonDocument::fromJson(auditJsonLine(records[1])).object();
  EXPECT_EQ(second.value("outcome").toString(), "agent-hangup");
  EXPECT_EQ(second.value("durationMs").toDouble(), 60000);
  EXPECT_EQ(second.value("account").toString(), "anna");
  EXPECT_EQ(QJsonDocument::fromJson(auditJsonLine(records[2])).object().value("moved").toObject(), report.moved);

  const QString text = auditTextLine(records[0]);
  // The text line carries no line feed at all, not even at its end, unlike the JSON line; whoever
  // prints it has to add one.
  EXPECT_FALSE(text.contains(QLatin1Char('\n')));
  EXPECT_TRUE(text.contains(QStringLiteral("typed \"Mallory\\u000a2027-01-01T00:00:00.000Z  decision \\\"x\\\"\"")))
      << text.toStdString();
  EXPECT_TRUE(auditTextLine(records[1]).contains(QStringLiteral("session-end  agent-hangup")));
  // Durations are stored in milliseconds and shown in seconds with one decimal: 60000 becomes
  // 60.0.
  EXPECT_TRUE(auditTextLine(records[1]).contains(QStringLiteral("after 60.0 s")));
  EXPECT_TRUE(auditTextLine(records[2]).contains(
      QStringLiteral("file toPerson \"a b.txt\" 5 bytes sha256 ") + QString(64, u'a')));
}

TEST_F(AuditTable, TheWriterNeverHoldsUpTheCallerAndWritesInOrderOnceTheDatabaseIsFree) {
  // The log is given a way to open a connection, not the fixture's own one, because Qt allows a
  // connection to be used only from the thread that created it.
  AuditLog log([this](QString* error) { return Database::open(dir.filePath("korventa.sqlite"), error); });
  QString error;
  ASSERT_TRUE(log.start(&error)) << error.toStdString();

  // Another connection holds the write lock: record() must return at once all the same (a wait here
  // would never end, since the lock is released on this thread).
  std::unique_ptr<Database> holder = open();
  QSqlQuery lock(holder->connection());
  // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and leave
  // the writer free until then.
  ASSERT_TRUE(lock.exec("BEGIN IMMEDIATE"));
  for (int i = 1; i <= 500; ++i) log.record(event(AuditEvent::Kind::request, i, "111111111"));
  // SQLite still lets others read while the lock is held, and they see only committed rows. None
  // can be there yet, so the 500 events are still waiting in the log.
  EXPECT_TRUE(read().empty());
  ASSERT_TRUE(lock.exec("COMMIT"));

  // This has to follow the COMMIT, as the writer cannot store anything before the lock is free.
  // Once it returns, the rows can be read.
  log.flush();
  const std::vector<AuditRecord> written = read();
  ASSERT_EQ(written.size(), 500u);
  // Times were handed out as 1 to 500 in calling order, so row i must hold i + 1; a swapped,
  // missing or doubled event would show here.
  for (int i = 0; i < 500; ++i) EXPECT_EQ(written[i].event.atMs, i + 1);
  EXPECT_EQ(log.lost(), 0u);
}

}  // namespace
}  // namespace korventa::server
