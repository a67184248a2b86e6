// The whole server on a real PostgreSQL: agents keep their IDs across restarts of the server, and are
// asked to come back later (never given another ID) while the database server is away.
#include "server/store/Database.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/store/PostgresServer.h"
#include "tests/support/EventLoop.h"

#include <QProcess>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <gtest/gtest.h>

namespace korventa::test {
namespace {

using namespace std::chrono_literals;

// Runs the server against a real PostgreSQL, with a newly created database for each test. SetUp
// gets the database server and the new location, and onPostgres() puts that location into the
// usual options. One test keeps the server in this process and takes the database away and back
// under it; the other launches the built program and checks its output, its exit code and the
// schema it leaves behind.
class ServerOnPostgresTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    QString error;
    postgres = PostgresServer::shared(&error);
    // A fatal failure in SetUp keeps the test body from running, so the tests use postgres and
    // location unchecked.
    ASSERT_TRUE(postgres) << error.toStdString();
    const auto fresh = postgres->createDatabase(&error);
    ASSERT_TRUE(fresh) << error.toStdString();
    location = *fresh;
  }
  ServerOptions onPostgres() const {
    ServerOptions o = options();
    o.database = location;
    return o;
  }
  bool ready() {
    // When no complete answer comes, httpsRequest returns text starting with "no answer", which
    // counts as not ready, just like a 503.
    return httpsRequest(server_->port(), server_->caCertificatePath(), "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        .startsWith("HTTP/1.1 200 ");
  }

  PostgresServer* postgres = nullptr;
  DatabaseLocation location;
};

TEST_F(ServerOnPostgresTest, AgentsKeepTheirIdsAndWaitWhileTheDatabaseIsAway) {
  start(onPostgres());
  // By hand, to read the secret that comes with the ID.
  auto agent = open(kAgentPath);
  agent->send({{"type", "register"}, {"name", "Testrechner"}, {"deviceSecret", ""}});
  const auto registered = agent->next("registered");
  ASSERT_TRUE(registered);
  const QString mine = registered->value("deviceId").toString();
  const QString secret = registered->value("deviceSecret").toString();
  ASSERT_FALSE(secret.isEmpty());
  agent.reset();

  // start() destroys the old KorventaServer before it builds the next, so whatever the first held
  // only in memory is gone.
  start(onPostgres());  // another server process on the same database
  // The returned Agent is a temporary, so its connection closes at the end of this statement and
  // the ID is no longer in use when the next client asks for it.
  EXPECT_EQ(registerAgent({{"deviceId", mine}, {"deviceSecret", secret}}).deviceId, mine);

  ASSERT_TRUE(postgres->kill()) << postgres->error().toStdString();
  auto waiting = open(kAgentPath);
  waiting->send({{"type", "register"}, {"name", "Testrechner"}, {"deviceId", mine}, {"deviceSecret", secret}});
  EXPECT_TRUE(waiting->waitClosed());
  // The server could not serve it (1011); the agent comes back as after any close.
  EXPECT_EQ(waiting->socket().closeCode(), QWebSocketProtocol::CloseCodeBadOperation);
  EXPECT_EQ(waiting->socket().closeReason(), "the device store is unavailable");
  // The socket is already closed, so there is nothing to wait for.
  EXPECT_FALSE(waiting->next("registered", 0ms).has_value());
  EXPECT_FALSE(ready());

  ASSERT_TRUE(postgres->startAgain()) << postgres->error().toStdString();
  // start() is not called again: the same server object has to find its way back to the database.
  EXPECT_TRUE(waitUntil([&] { return ready(); }, 10s));
  EXPECT_EQ(registerAgent({{"deviceId", mine}, {"deviceSecret", secret}}).deviceId, mine);
}

TEST_F(ServerOnPostgresTest, TheProgramTakesTheDatabaseFromTheCommandLineButNeverAPassword) {
  // Encoding the slashes lets a directory stand where the host goes: /tmp/pg becomes %2Ftmp%2Fpg.
  const QString socketDir = QString::fromLatin1(QUrl::toPercentEncoding(postgres->socketDirectory()));
  // All values go into one arg() call. With chained calls, the "%2" of an inserted "%2F" would be
  // taken for the next place marker.
  const QString database = QStringLiteral("postgresql://%1@%2/%3").arg(PostgresServer::kUser, socketDir, location.name);
  QProcess program;
  program.start(QStringLiteral(KORVENTA_SERVER_BINARY),
                {"--port", "0", "--state-dir", options().stateDir, "--console-dir", options().consoleDir,
                 "--database", database});
  // Also ends when the program exits early, so that failure shows its error output at once instead
  // of after 20 seconds.
  ASSERT_TRUE(waitUntil([&] { return program.canReadLine() || program.state() == QProcess::NotRunning; }, 20s));
  EXPECT_TRUE(program.readLine().startsWith("korventa-server: listening on")) << program.readAllStandardError().toStdString();
  program.terminate();
  ASSERT_TRUE(program.waitForFinished(20000));
  QString error;
  const auto db = Database::open(location, &error);
  ASSERT_TRUE(db) << error.toStdString();
  QSqlQuery q(db->connection());
  // The database was empty before, so this row shows that the program really used it.
  ASSERT_TRUE(q.exec("SELECT version FROM schema_versions WHERE component = 'devices'") && q.next());
  EXPECT_EQ(q.value(0).toInt(), 1);

  // A password can sit in the user part or in the query; both must be refused.
  const char* refused[] = {"postgresql://korventa:hunter2@db/support", "postgresql://korventa@db/support?password=hunter2"};
  for (const char* value : refused) {
    QProcess p;
    p.start(QStringLiteral(KORVENTA_SERVER_BINARY), {"--state-dir", options().stateDir, "--database", value});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 2);
    // Both streams are joined so that the password is looked for in everything the program
    // printed.
    const QByteArray said = p.readAllStandardError() + p.readAllStandardOutput();
    EXPECT_TRUE(said.contains("--database-password-file")) << said.toStdString();
    EXPECT_FALSE(said.contains("hunter2"));
  }
}

}  // namespace
}  // namespace korventa::test
