// What an operator relies on, against the real server on 127.0.0.1: accepted sockets send without
// delay, the health endpoints answer over TLS, and the metrics count what it did.
#include "server/store/Database.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/SilentConnections.h"
#include "tests/support/EventLoop.h"

#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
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


// One plain HTTP request to the metrics endpoint; everything it answered until it closed.
QByteArray plainRequest(quint16 port, const QByteArray& request) {
  QTcpSocket socket;
  QByteArray response;
  bool closed = false;
  QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(request); });
  QObject::connect(&socket, &QIODevice::readyRead, [&] { response += socket.readAll(); });
  QObject::connect(&socket, &QAbstractSocket::disconnected, [&] { closed = true; });
  socket.connectToHost(QStringLiteral("127.0.0.1"), port);
  if (!waitUntil([&] { return closed; }, 8s)) return "no answer";
  return response + socket.readAll();
}

// The value of the one series `series` (name and labels as written) in a scrape, or -1.
double metric(const QByteArray& scrape, const QByteArray& series) {
  for (const QByteArray& line : scrape.split('\n')) {
    if (line.startsWith(series + ' ')) return line.mid(series.size() + 1).toDouble();
  }
  return -1;
}

// The options with metrics on a free loopback port, as node "node-a".
ServerOptions withMetrics(ServerOptions o) {
  o.metricsListen = QStringLiteral("127.0.0.1");
  o.metricsPort = 0;
  o.nodeName = QStringLiteral("node-a");
  return o;
}

TEST_F(ServerOperationsTest, MetricsCountWhatTheServerDidOnTheirOwnAddress) {
  ServerOptions o = withMetrics(options());
  o.signalling.maxFailuresPerAddress = 3;
  start(o);
  ASSERT_NE(server_->metricsPort(), 0);
  ASSERT_NE(server_->metricsPort(), server_->port());

  Agent a = registerAgent();
  auto s = supporter();
  s->send(connectMessage(a, "000000" == a.code ? "111111" : "000000"));
  ASSERT_TRUE(s->next("denied"));
  const QString id = startSession(a, *s);
  ASSERT_FALSE(id.isEmpty());
  s->send({{"type", "signal"}, {"sessionId", id}, {"data", QJsonObject{{"sdp", "offer"}}}});
  ASSERT_TRUE(a.client->next("signal"));
  a.client->send({{"type", "signal"}, {"sessionId", id}, {"data", QJsonObject{{"sdp", "answer"}}}});
  ASSERT_TRUE(s->next("signal"));

  const QByteArray scrape = plainRequest(server_->metricsPort(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(scrape.startsWith("HTTP/1.1 200 OK\r\n")) << scrape.toStdString();
  EXPECT_TRUE(scrape.contains("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  const struct {
    QByteArray series;
    double value;
  } expected[] = {
      {"korventa_agents_connected{node=\"node-a\"}", 1},
      {"korventa_agents_registered{node=\"node-a\"}", 1},
      {"korventa_supporters_connected{node=\"node-a\"}", 1},
      {"korventa_sessions_active{node=\"node-a\"}", 1},
      {"korventa_connections_open{node=\"node-a\"}", 2},
      {"korventa_registrations_total{node=\"node-a\"}", 1},
      {"korventa_requests_total{node=\"node-a\"}", 1},
      {"korventa_sessions_started_total{node=\"node-a\"}", 1},
      {"korventa_sessions_ended_total{node=\"node-a\"}", 0},
      {"korventa_refusals_total{node=\"node-a\",reason=\"invalid\"}", 1},
      {"korventa_refusals_total{node=\"node-a\",reason=\"locked\"}", 0},
      {"korventa_signals_relayed_total{node=\"node-a\"}", 2},
      {"korventa_relay_duration_seconds_count{node=\"node-a\"}", 2},
      {"korventa_relay_duration_seconds_bucket{node=\"node-a\",le=\"+Inf\"}", 2},
      {"korventa_registration_duration_seconds_count{node=\"node-a\"}", 1},
      {"korventa_store_duration_seconds_count{node=\"node-a\"}", 1},  // the new ID saved
  };
  for (const auto& e : expected) EXPECT_EQ(metric(scrape, e.series), e.value) << e.series.toStdString();

  s->send({{"type", "hangup"}, {"sessionId", id}});
  ASSERT_TRUE(a.client->next("session-end"));
  const QByteArray after = plainRequest(server_->metricsPort(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(metric(after, "korventa_sessions_ended_total{node=\"node-a\"}"), 1);
  EXPECT_EQ(metric(after, "korventa_sessions_active{node=\"node-a\"}"), 0);

  // The third wrong code from this address locks it out; the next try is refused as locked.
  for (int i = 0; i < 3; ++i) {
    s->send(connectMessage(a, a.code == "000000" ? "111111" : "000000"));
    ASSERT_TRUE(s->next("denied"));
  }
  const QByteArray locked = plainRequest(server_->metricsPort(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(metric(locked, "korventa_lockouts_total{node=\"node-a\"}"), 1);
  EXPECT_EQ(metric(locked, "korventa_refusals_total{node=\"node-a\",reason=\"invalid\"}"), 3);
  EXPECT_EQ(metric(locked, "korventa_refusals_total{node=\"node-a\",reason=\"locked\"}"), 1);

  EXPECT_TRUE(plainRequest(server_->metricsPort(), "HEAD /metrics HTTP/1.1\r\n\r\n").endsWith("\r\n\r\n"));
  EXPECT_TRUE(plainRequest(server_->metricsPort(), "GET / HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 404 "));
  EXPECT_TRUE(plainRequest(server_->metricsPort(), "POST /metrics HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 405 "));
  EXPECT_TRUE(plainRequest(server_->metricsPort(), "nonsense\r\n\r\n").startsWith("HTTP/1.1 400 "));
  EXPECT_TRUE(plainRequest(server_->metricsPort(), QByteArray(5000, 'a')).startsWith("HTTP/1.1 431 "));
}

}  // namespace

namespace {

// More connections than the door works on at once, each from its own address and never saying a word:
// the door takes only `handshakesAtOnce` of them, gives up on each after it stalled, and meanwhile the
// session already open and the agent's keep-alive go on; once the flood is over, new clients get in.
TEST_F(ServerOperationsTest, AFloodOfNewConnectionsWaitsInTheBacklogWhileTheOpenSessionGoesOnAndTheDoorRecovers) {
  ServerOptions o = withMetrics(options());
  o.frontDoor.handshakesAtOnce = 4;
  o.frontDoor.stalledHandshakeMs = 300;
  o.frontDoor.handshakeTimeoutMs = 3000;
  o.signalling.keepAliveInterval = 1s;  // three unanswered pings would close the agent during the flood
  start(o);
  Agent a = registerAgent();
  auto s = supporter();
  const QString id = startSession(a, *s);
  ASSERT_FALSE(id.isEmpty());

  constexpr int kFlood = 40;
  korventa::test::SilentConnections flood;
  ASSERT_TRUE(flood.open(server_->port(), kFlood, true));
  TlsFrontDoor* door = server_->frontDoor();
  int mostAtOnce = 0;
  const auto watchDoor = [&] {
    mostAtOnce = std::max(mostAtOnce, door->unfinishedHandshakes());
    return true;
  };
  ASSERT_TRUE(waitUntil([&] { return watchDoor() && door->unfinishedHandshakes() == 4; }));

  // The open session relays both ways while the flood waits at the door.
  for (int round = 0; round < 3; ++round) {
    s->send({{"type", "signal"}, {"sessionId", id}, {"data", QJsonObject{{"n", round}}}});
    ASSERT_TRUE(a.client->next("signal"));
    a.client->send({{"type", "signal"}, {"sessionId", id}, {"data", QJsonObject{{"n", round}}}});
    ASSERT_TRUE(s->next("signal"));
    watchDoor();
  }
  // Every silent connection is closed in the end: the stalled ones while others waited, the last few at
  // the handshake timeout.
  EXPECT_TRUE(waitUntil([&] { return watchDoor() && flood.closedByServer() == kFlood; }, 20s))
      << flood.closedByServer();
  EXPECT_EQ(mostAtOnce, 4);
  EXPECT_TRUE(a.client->isOpen());
  EXPECT_TRUE(s->isOpen());

  // The door is open again: a new supporter gets in, and the session still relays.
  auto late = supporter();
  EXPECT_TRUE(late->isOpen());
  s->send({{"type", "signal"}, {"sessionId", id}, {"data", QJsonObject{{"n", "after"}}}});
  EXPECT_TRUE(a.client->next("signal"));

  const QByteArray scrape = plainRequest(server_->metricsPort(), "GET /metrics HTTP/1.1\r\n\r\n");
  const double stalled = metric(scrape, "korventa_connections_shed_total{node=\"node-a\",reason=\"stalled\"}");
  const double timedOut = metric(scrape, "korventa_connections_shed_total{node=\"node-a\",reason=\"timed-out\"}");
  EXPECT_GE(stalled, kFlood - 8) << scrape.toStdString();
  EXPECT_EQ(stalled + timedOut, kFlood) << scrape.toStdString();
  EXPECT_GE(metric(scrape, "korventa_accept_waits_total{node=\"node-a\"}"), 1);
  EXPECT_EQ(metric(scrape, "korventa_connections_shed_total{node=\"node-a\",reason=\"pushed-out\"}"), 0);
}

}  // namespace
