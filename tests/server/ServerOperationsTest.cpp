// What an operator relies on, against the real server on 127.0.0.1: accepted sockets send without
// delay and the health endpoints answer over TLS.
#include "server/store/Database.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/EventLoop.h"

#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace korventa::server;
using korventa::test::Agent;
using korventa::test::waitUntil;
using namespace std::chrono_literals;

namespace {

using ServerOperationsTest = korventa::test::ServerFixture;

// The TCP_NODELAY setting of every socket of this process that the server accepted on `port`.
std::vector<int> noDelayOfAcceptedSockets(quint16 port) {
  std::vector<int> settings;
  for (const QString& name : QDir("/proc/self/fd").entryList(QDir::System)) {
    bool ok = false;
    const int fd = name.toInt(&ok);
    if (!ok) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 || local.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;  // the listener
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size);
    settings.push_back(value);
  }
  return settings;
}

QByteArray request(quint16 port, const QString& caPath, const QByteArray& method, const QByteArray& path) {
  return korventa::test::httpsRequest(port, caPath, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(ServerOperationsTest, EveryAcceptedSocketSendsWithoutWaitingForAcknowledgements) {
  start();
  Agent a = registerAgent();
  auto s = supporter();
  ASSERT_FALSE(a.deviceId.isEmpty());
  ASSERT_FALSE(startSession(a, *s).isEmpty());
  const std::vector<int> settings = noDelayOfAcceptedSockets(server_->port());
  EXPECT_EQ(settings.size(), 2u);  // the agent's and the supporter's
  for (const int value : settings) EXPECT_EQ(value, 1);
}

TEST_F(ServerOperationsTest, AnAgentThatStaysConnectedIsSeenAllAlongSoItsIdDoesNotExpire) {
  ServerOptions o = options();
  o.codeIntervalSeconds = 1;
  start(o);
  Agent a = registerAgent();
  ASSERT_FALSE(a.deviceId.isEmpty());
  QString error;
  const auto database = Database::open(o.stateDir + "/korventa.sqlite", &error);
  ASSERT_TRUE(database) << error.toStdString();
  const auto lastSeen = [&] {
    QSqlQuery q(database->connection());
    q.prepare("SELECT last_seen FROM devices WHERE device_id = ? AND reserved = 0");
    q.addBindValue(a.deviceId);
    return q.exec() && q.next() ? q.value(0).toLongLong() : -1;
  };
  ASSERT_TRUE(waitUntil([&] { return lastSeen() > 0; }));
  const qint64 registered = lastSeen();
  ASSERT_TRUE(a.client->next("code", 3000ms).has_value());  // a renewal while it stays
  EXPECT_TRUE(waitUntil([&] { return lastSeen() >= registered + 900; })) << lastSeen() - registered;
}

TEST_F(ServerOperationsTest, HealthAndReadinessAnswerOverTlsAndReadinessFollowsTheDeviceStore) {
  start();
  const QString ca = server_->caCertificatePath();
  const quint16 port = server_->port();
  struct Case {
    QByteArray method;
    QByteArray path;
    QByteArray statusLine;
    QByteArray body;  // empty: not looked at
  };
  const Case cases[] = {
      {"GET", "/healthz", "HTTP/1.1 200 OK\r\n", "ok\n"},
      {"GET", "/readyz", "HTTP/1.1 200 OK\r\n", "ok\n"},
      {"HEAD", "/readyz", "HTTP/1.1 200 OK\r\n", ""},
      {"POST", "/healthz", "HTTP/1.1 405 ", ""},
      {"GET", "/healthz/x", "HTTP/1.1 404 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.method + " " + c.path).toStdString());
    const QByteArray answer = request(port, ca, c.method, c.path);
    EXPECT_TRUE(answer.startsWith(c.statusLine)) << answer.left(80).toStdString();
    EXPECT_TRUE(answer.contains("\r\nStrict-Transport-Security: max-age=31536000\r\n"));
    EXPECT_TRUE(answer.contains("\r\nContent-Security-Policy: "));
    EXPECT_TRUE(answer.contains("\r\nPermissions-Policy: camera=()"));
    if (!c.body.isEmpty()) {
      EXPECT_TRUE(answer.endsWith("\r\n\r\n" + c.body)) << answer.toStdString();
    }
  }

  // A store whose writes fail: the process is still up, but not ready, until its writes succeed again.
  QString error;
  const auto database = Database::open(options().stateDir + "/korventa.sqlite", &error);
  ASSERT_TRUE(database) << error.toStdString();
  QSqlQuery sql(database->connection());
  ASSERT_TRUE(sql.exec("CREATE TRIGGER refuse BEFORE UPDATE ON devices BEGIN SELECT RAISE(FAIL, 'disk full'); END"));
  Agent a = registerAgent();
  ASSERT_FALSE(a.deviceId.isEmpty());
  EXPECT_TRUE(waitUntil([&] { return request(port, ca, "GET", "/readyz").startsWith("HTTP/1.1 503 "); }));
  EXPECT_TRUE(request(port, ca, "GET", "/healthz").startsWith("HTTP/1.1 200 "));
  ASSERT_TRUE(sql.exec("DROP TRIGGER refuse"));
  EXPECT_TRUE(waitUntil([&] { return request(port, ca, "GET", "/readyz").startsWith("HTTP/1.1 200 "); }));
  sql.prepare("SELECT COUNT(*) FROM devices WHERE device_id = ? AND reserved = 0");
  sql.addBindValue(a.deviceId);
  ASSERT_TRUE(sql.exec() && sql.next());
  EXPECT_EQ(sql.value(0).toInt(), 1);
}

}  // namespace
