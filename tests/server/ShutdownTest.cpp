// The real server program stopped with SIGTERM while a session runs: both ends are told and closed as
// going away, the device store holds every device, and the process exits with 0. Its log lines carry
// the journal's level prefix when JOURNAL_STREAM says stderr is the journal.
#include "server/KorventaServer.h"
#include "server/store/Database.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/ServerProcess.h"
#include "tests/support/EventLoop.h"

#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

#include <optional>

using namespace korventa::server;
using korventa::test::ServerTestClient;
using korventa::test::waitUntil;
using namespace std::chrono_literals;

namespace {

using ShutdownTest = korventa::test::ServerFixture;

// Whether the state directory's database holds `deviceId` as a device (not only as a reserved ID).
bool stored(const QString& stateDir, const QString& deviceId) {
  QString error;
  const auto database = Database::open(stateDir + "/korventa.sqlite", &error);
  if (!database) return false;
  QSqlQuery sql(database->connection());
  sql.prepare("SELECT COUNT(*) FROM devices WHERE device_id = ? AND reserved = 0");
  sql.addBindValue(deviceId);
  return sql.exec() && sql.next() && sql.value(0).toInt() == 1;
}

// Makes every device write of the state directory's database fail (true) or succeed again (false).
void refuseDeviceWrites(const QString& stateDir, bool refuse) {
  QString error;
  const auto database = Database::open(stateDir + "/korventa.sqlite", &error);
  ASSERT_TRUE(database) << error.toStdString();
  QSqlQuery sql(database->connection());
  for (const char* when : {"INSERT", "UPDATE"}) {
    const QString name = QStringLiteral("refuse_%1").arg(QString::fromLatin1(when).toLower());
    const QString statement =
        refuse ? QStringLiteral("CREATE TRIGGER %1 BEFORE %2 ON devices BEGIN SELECT RAISE(FAIL, 'disk full'); END")
                     .arg(name, QLatin1String(when))
               : QStringLiteral("DROP TRIGGER %1").arg(name);
    ASSERT_TRUE(sql.exec(statement)) << statement.toStdString();
  }
}

TEST_F(ShutdownTest, SigtermEndsSessionsOnBothSidesClosesEveryConnectionAndExitsCleanly) {
  const QString stateDir = options().stateDir;
  korventa::test::ServerProcess started;
  ASSERT_TRUE(started.start(stateDir, {}, {"JOURNAL_STREAM=9:12345"})) << started.output.toStdString();
  QProcess& server = started.process;
  QByteArray& output = started.output;
  const QString ca = stateDir + "/tls/ca.pem";

  auto registered = [&](ServerTestClient& agent) {
    agent.send({{"type", "register"}, {"name", "Testrechner"}});
    return agent.next("registered").value_or(QJsonObject{});
  };
  ServerTestClient inSession(ca, QUrl(started.url(kAgentPath)));
  ServerTestClient idle(ca, QUrl(started.url(kAgentPath)));
  ServerTestClient supporter(ca, QUrl(started.url(kSupporterPath)));
  ASSERT_TRUE(inSession.waitOpen() && idle.waitOpen() && supporter.waitOpen());
  const QJsonObject a = registered(inSession);
  const QJsonObject b = registered(idle);
  ASSERT_FALSE(a.isEmpty() || b.isEmpty());
  supporter.send({{"type", "connect"}, {"deviceId", a.value("deviceId")}, {"code", a.value("code")}, {"name", "Erika"}});
  const auto request = inSession.next("connection-request");
  ASSERT_TRUE(request);
  const QString sessionId = request->value("sessionId").toString();
  inSession.send({{"type", "accept"}, {"sessionId", sessionId}});
  ASSERT_TRUE(supporter.next("session-start"));

  server.terminate();  // SIGTERM
  const auto supporterEnd = supporter.next("session-end");
  const auto agentEnd = inSession.next("session-end");
  ASSERT_TRUE(supporterEnd && agentEnd);
  EXPECT_EQ(supporterEnd->value("sessionId").toString(), sessionId);
  EXPECT_EQ(supporterEnd->value("reason").toString(), "server-shutdown");
  EXPECT_EQ(agentEnd->value("sessionId").toString(), sessionId);
  EXPECT_EQ(agentEnd->value("reason").toString(), "Server wird beendet");
  for (ServerTestClient* client : {&inSession, &idle, &supporter}) {
    ASSERT_TRUE(client->waitClosed());
    EXPECT_EQ(client->socket().closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    EXPECT_EQ(client->socket().closeReason(), "server shutting down");
  }
  ASSERT_TRUE(waitUntil([&] { return server.state() == QProcess::NotRunning; }, 10s)) << output.toStdString();
  output += server.readAll();
  EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(server.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("<6>korventa.server: shutting down on a signal\n")) << output.toStdString();
  EXPECT_TRUE(output.contains("<6>korventa.server: device store written\n")) << output.toStdString();
  EXPECT_TRUE(stored(stateDir, a.value("deviceId").toString()));
  EXPECT_TRUE(stored(stateDir, b.value("deviceId").toString()));
}

// A store that cannot be written at the end is reported, not passed over: the program then exits with 1.
TEST_F(ShutdownTest, AStoreThatCannotBeSavedAtTheEndIsReported) {
  start();
  const QString stateDir = options().stateDir;
  refuseDeviceWrites(stateDir, true);
  korventa::test::Agent a = registerAgent();
  ASSERT_FALSE(a.deviceId.isEmpty());
  std::optional<bool> saved;
  server_->shutDown([&](bool ok) { saved = ok; });
  ASSERT_TRUE(a.client->waitClosed());
  ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }));
  EXPECT_FALSE(*saved);
  refuseDeviceWrites(stateDir, false);

  // Once it can be written again, the same shutdown writes every device.
  start();
  korventa::test::Agent b = registerAgent();
  saved.reset();
  refuseDeviceWrites(stateDir, true);
  korventa::test::Agent c = registerAgent();  // this write fails …
  refuseDeviceWrites(stateDir, false);
  server_->shutDown([&](bool ok) { saved = ok; });  // … and the shutdown writes it
  ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }));
  EXPECT_TRUE(*saved);
  server_.reset();
  EXPECT_TRUE(stored(stateDir, b.deviceId));
  EXPECT_TRUE(stored(stateDir, c.deviceId));
}

}  // namespace
