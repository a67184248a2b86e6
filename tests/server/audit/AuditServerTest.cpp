// The audit trail of the real server over TLS WebSockets: what each way through a request and a session
// leaves in it, which session reports count, and `korventa-server audit` reading it from the state
// directory.
#include "server/audit/AuditLog.h"
#include "server/audit/AuditTable.h"
#include "server/store/Database.h"
#include "tests/server/ServerFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

namespace korventa::test {
namespace {

using namespace std::chrono_literals;

const QString kHash = QString(64, u'c');

QJsonObject reportMessage(const QString& sessionId, const QString& fileName = QStringLiteral("Bericht.pdf")) {
  return {{"type", "session-report"},
          {"sessionId", sessionId},
          {"files", QJsonArray{QJsonObject{{"direction", "toPerson"}, {"name", fileName}, {"size", 2048}, {"sha256", kHash}}}},
          {"clipboard", QJsonObject{{"fromPerson", QJsonObject{{"count", 1}, {"bytes", 12}}}}},
          {"chat", QJsonObject{{"toPerson", 2}, {"fromPerson", 1}}}};
}

class AuditServerTest : public ServerFixture {
 protected:
  // What the audit log holds once everything recorded so far is written, as "kind outcome" lines.
  std::vector<AuditRecord> records() {
    server_->auditLog()->flush();
    QString error;
    auto db = Database::open(options().stateDir + "/korventa.sqlite", &error);
    EXPECT_TRUE(db) << error.toStdString();
    std::vector<AuditRecord> out;
    EXPECT_TRUE(readAuditRecords(db->connection(), {}, [&](const AuditRecord& r) { out.push_back(r); }, &error));
    return out;
  }
  static QStringList steps(const std::vector<AuditRecord>& records, const QString& sessionId) {
    QStringList out;
    for (const AuditRecord& r : records) {
      if (r.event.sessionId == sessionId) out << (kindName(r.event.kind) + u' ' + r.event.outcome).trimmed();
    }
    return out;
  }
  // Waits until the log holds a record of `kind` for `sessionId`; the server handles each connection's
  // messages in order, so whatever that connection sent before has been handled by then too.
  bool waitForRecord(const QString& sessionId, AuditEvent::Kind kind) {
    return waitUntil([&] {
      const std::vector<AuditRecord> all = records();
      return std::any_of(all.begin(), all.end(), [&](const AuditRecord& r) {
        return r.event.sessionId == sessionId && r.event.kind == kind;
      });
    });
  }
  // A request of a supporter of its own, for a marker in the log; returns its session ID.
  QString marker(Agent& a, std::unique_ptr<ServerTestClient>& s) {
    s = supporter();
    s->send(connectMessage(a, a.code));
    const auto request = a.client->next("connection-request");
    return request ? request->value("sessionId").toString() : QString();
  }
};

TEST_F(AuditServerTest, EveryWayARequestOrSessionEndsIsRecordedWithWhoWhichDeviceAndHowLong) {
  start();
  Agent a = registerAgent();

  // Accepted, then hung up by the agent; the agent's report after the end counts.
  auto s1 = supporter();
  const QString accepted = startSession(a, *s1);
  ASSERT_FALSE(accepted.isEmpty());
  pumpFor(50ms);
  a.client->send({{"type", "hangup"}, {"sessionId", accepted}});
  ASSERT_TRUE(s1->next("session-end"));
  a.client->send(reportMessage(accepted));

  // Refused by the person.
  auto s2 = supporter();
  s2->send(connectMessage(a, a.code, QStringLiteral("Microsoft Sicherheitsteam")));
  auto request = a.client->next("connection-request");
  ASSERT_TRUE(request);
  const QString refused = request->value("sessionId").toString();
  a.client->send({{"type", "reject"}, {"sessionId", refused}});
  ASSERT_TRUE(s2->next("rejected"));
  const auto renewed = a.client->next("code");  // a refusal renews the code
  ASSERT_TRUE(renewed);
  a.code = renewed->value("code").toString();

  // Withdrawn by the supporter before an answer.
  auto s3 = supporter();
  s3->send(connectMessage(a, a.code));
  request = a.client->next("connection-request");
  ASSERT_TRUE(request);
  const QString withdrawn = request->value("sessionId").toString();
  s3->send({{"type", "hangup"}, {"sessionId", withdrawn}});
  ASSERT_TRUE(a.client->next("session-end"));

  // Accepted, then the supporter's page goes away.
  auto s4 = supporter();
  const QString gone = startSession(a, *s4);
  ASSERT_FALSE(gone.isEmpty());
  // While it runs: a wrong code, and the right one for a device that is busy; neither reaches the person.
  auto s5 = supporter();
  s5->send(connectMessage(a, a.code == "000000" ? "111111" : "000000", QStringLiteral("Rater")));
  ASSERT_TRUE(s5->next("denied"));
  s5->send(connectMessage(a, a.code, QStringLiteral("Zweiter")));
  const auto busy = s5->next("denied");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->value("reason").toString(), "busy");
  s4->close();
  ASSERT_TRUE(a.client->next("session-end"));
  ASSERT_TRUE(waitForRecord(gone, AuditEvent::Kind::sessionEnd));

  const std::vector<AuditRecord> all = records();
  EXPECT_EQ(steps(all, accepted),
            (QStringList{"request", "decision accepted", "session-start", "session-end agent-hangup", "report"}));
  EXPECT_EQ(steps(all, refused), (QStringList{"request", "decision refused"}));
  EXPECT_EQ(steps(all, withdrawn), (QStringList{"request", "decision withdrawn"}));
  EXPECT_EQ(steps(all, gone), (QStringList{"request", "decision accepted", "session-start", "session-end supporter-gone"}));

  for (const AuditRecord& r : all) {
    EXPECT_EQ(r.event.deviceId, a.deviceId);
    EXPECT_EQ(r.event.address, "127.0.0.1");
    EXPECT_FALSE(r.event.verified);
    EXPECT_TRUE(r.event.account.isEmpty());
    EXPECT_GT(r.event.atMs, 1'700'000'000'000);
    if (r.event.kind == AuditEvent::Kind::sessionEnd || r.event.kind == AuditEvent::Kind::decision) {
      EXPECT_GE(r.event.durationMs, 0);
    }
    if (r.event.sessionId == refused) EXPECT_EQ(r.event.typedName, "Microsoft Sicherheitsteam");
  }
  QStringList refusals;
  for (const AuditRecord& r : all) {
    if (r.event.kind != AuditEvent::Kind::refused) continue;
    refusals << r.event.outcome + " " + r.event.typedName;
    EXPECT_TRUE(r.event.sessionId.isEmpty());
  }
  EXPECT_EQ(refusals, (QStringList{"wrong-code Rater", "busy Zweiter"}));
  const auto end = std::find_if(all.begin(), all.end(), [&](const AuditRecord& r) {
    return r.event.sessionId == accepted && r.event.kind == AuditEvent::Kind::sessionEnd;
  });
  ASSERT_NE(end, all.end());
  EXPECT_GE(end->event.durationMs, 50);
  const AuditRecord& report = *std::find_if(all.begin(), all.end(), [](const AuditRecord& r) {
    return r.event.kind == AuditEvent::Kind::report;
  });
  const QJsonObject file = report.event.moved.value("files").toArray().first().toObject();
  EXPECT_EQ(file.value("name").toString(), "Bericht.pdf");
  EXPECT_EQ(file.value("size").toDouble(), 2048);
  EXPECT_EQ(file.value("sha256").toString(), kHash);
  EXPECT_EQ(report.event.moved.value("chat").toObject().value("toPerson").toDouble(), 2);
}

TEST_F(AuditServerTest, AReportCountsOnlyOnceAndOnlyForTheAgentsOwnRunningOrJustEndedSession) {
  start();
  Agent a = registerAgent();
  Agent other = registerAgent();
  auto s = supporter();
  const QString id = startSession(a, *s);
  ASSERT_FALSE(id.isEmpty());

  other.client->send(reportMessage(id, "von einem anderen Gerät"));  // not its session
  std::unique_ptr<ServerTestClient> toOther;
  ASSERT_TRUE(waitForRecord(marker(other, toOther), AuditEvent::Kind::request));
  a.client->send(reportMessage("made-up", "erfunden"));               // no such session
  QJsonObject bad = reportMessage(id, "zu groß");
  bad.insert("chat", QJsonObject{{"toPerson", -1}});
  a.client->send(bad);                          // out of bounds: not kept, and uses up nothing
  a.client->send(reportMessage(id, "zählt"));   // the running session: counts
  a.client->send(reportMessage(id, "doppelt"));  // the second: ignored
  ASSERT_TRUE(waitForRecord(id, AuditEvent::Kind::report));

  // Ending it does not open the door to another report of it.
  a.client->send({{"type", "hangup"}, {"sessionId", id}});
  ASSERT_TRUE(s->next("session-end"));
  a.client->send(reportMessage(id, "nach dem Ende"));
  // A later request that has been handled means the report before it has been, too.
  std::unique_ptr<ServerTestClient> next;
  const QString after = marker(a, next);
  ASSERT_TRUE(waitForRecord(after, AuditEvent::Kind::request));

  QStringList names;
  for (const AuditRecord& r : records()) {
    if (r.event.kind != AuditEvent::Kind::report) continue;
    EXPECT_EQ(r.event.sessionId, id);
    names << r.event.moved.value("files").toArray().first().toObject().value("name").toString();
  }
  EXPECT_EQ(names, QStringList{"zählt"});
}

TEST_F(AuditServerTest, AReportComesTooLateOnceTheWindowHasPassed) {
  ServerOptions o = options();
  o.signalling.reportWindow = 300ms;
  start(o);
  Agent a = registerAgent();
  auto s = supporter();
  const QString late = startSession(a, *s);
  ASSERT_FALSE(late.isEmpty());
  a.client->send({{"type", "hangup"}, {"sessionId", late}});
  ASSERT_TRUE(s->next("session-end"));
  pumpFor(500ms);
  a.client->send(reportMessage(late));
  std::unique_ptr<ServerTestClient> next;
  ASSERT_TRUE(waitForRecord(marker(a, next), AuditEvent::Kind::request));
  EXPECT_EQ(steps(records(), late).filter("report"), QStringList{});
}

TEST_F(AuditServerTest, TheAuditCommandListsAndExportsFromTheStateDirectory) {
  start();
  Agent a = registerAgent();
  Agent b = registerAgent();
  for (Agent* agent : {&a, &b}) {
    auto s = supporter();
    const QString id = startSession(*agent, *s);
    ASSERT_FALSE(id.isEmpty());
    agent->client->send({{"type", "hangup"}, {"sessionId", id}});
    ASSERT_TRUE(s->next("session-end"));
  }
  server_->auditLog()->flush();

  auto run = [&](QStringList args) {
    QProcess p;
    p.start(QStringLiteral(KORVENTA_SERVER_BINARY),
            QStringList{"audit", "--state-dir", options().stateDir} + args);
    EXPECT_TRUE(p.waitForFinished(20000));
    return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()));
  };
  const auto [code, jsonl] = run({"--format", "jsonl", "--device", a.deviceId});
  ASSERT_EQ(code, 0) << jsonl.toStdString();
  const QStringList lines = jsonl.split(u'\n', Qt::SkipEmptyParts);
  QStringList kinds;
  for (const QString& line : lines) {
    const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
    EXPECT_EQ(o.value("deviceId").toString(), a.deviceId);
    kinds << o.value("kind").toString();
  }
  EXPECT_EQ(kinds, (QStringList{"request", "decision", "session-start", "session-end"}));

  const auto [textCode, text] = run({});
  EXPECT_EQ(textCode, 0);
  EXPECT_EQ(text.count(u'\n'), 8) << text.toStdString();
  EXPECT_TRUE(text.contains("session-end  agent-hangup  device " + b.deviceId)) << text.toStdString();

  EXPECT_EQ(run({"--since", "2999-01-01"}).second, QString());
  EXPECT_EQ(run({"--until", "2000-01-01T00:00:00Z", "--format", "jsonl"}).second, QString());
  EXPECT_EQ(run({"--account", "nobody"}).second, QString());
  EXPECT_EQ(run({"--since", "yesterday"}).first, 2);
  EXPECT_EQ(run({"--format", "xml"}).first, 2);
  QTemporaryDir empty;
  QProcess p;
  p.start(QStringLiteral(KORVENTA_SERVER_BINARY), {"audit", "--state-dir", empty.path()});
  ASSERT_TRUE(p.waitForFinished(20000));
  EXPECT_EQ(p.exitCode(), 1);
  EXPECT_FALSE(QFile::exists(empty.filePath("korventa.sqlite"))) << "listing must not make a database";
}

}  // namespace
}  // namespace korventa::test
