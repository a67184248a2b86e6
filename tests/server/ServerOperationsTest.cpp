// What an operator relies on, against the real server on 127.0.0.1: accepted sockets send without
// delay, the health endpoints answer over TLS, and accepting comes back after the process ran out of
// file descriptors.
#include "tests/server/ServerFixture.h"
#include "tests/server/SilentConnections.h"
#include "tests/support/EventLoop.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace korventa::server;
using korventa::test::Agent;
using korventa::test::ServerTestClient;
using korventa::test::SilentConnections;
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

  // A store that cannot be saved: the process is still up, but not ready, until the store is saved again.
  const QString storePath = options().stateDir + "/devices.json";
  QFile::remove(storePath);
  ASSERT_TRUE(QDir().mkdir(storePath));
  Agent a = registerAgent();
  ASSERT_FALSE(a.deviceId.isEmpty());
  EXPECT_TRUE(request(port, ca, "GET", "/readyz").startsWith("HTTP/1.1 503 "));
  EXPECT_TRUE(request(port, ca, "GET", "/healthz").startsWith("HTTP/1.1 200 "));
  ASSERT_TRUE(QDir().rmdir(storePath));
  EXPECT_TRUE(request(port, ca, "GET", "/readyz").startsWith("HTTP/1.1 200 "));
  QFile store(storePath);
  ASSERT_TRUE(store.open(QIODevice::ReadOnly));
  EXPECT_TRUE(store.readAll().contains(a.deviceId.toUtf8()));
}

int openDescriptors(qint64 pid) {
  return static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::System).size());
}

TEST_F(ServerOperationsTest, AcceptingComesBackAfterTheProcessRanOutOfFileDescriptors) {
  const QString stateDir = options().stateDir;
  QProcess server;
  server.setProcessChannelMode(QProcess::MergedChannels);
  // A low soft limit below a hard one, as a shell with `ulimit -Sn 200` would give it.
  server.setChildProcessModifier([] {
    const rlimit low{200, 256};
    ::setrlimit(RLIMIT_NOFILE, &low);
  });
  QByteArray output;
  QObject::connect(&server, &QProcess::readyRead, [&] { output += server.readAll(); });
  server.start(QStringLiteral(KORVENTA_SERVER_BINARY),
               {"--port", "0", "--state-dir", stateDir, "--console-dir", QStringLiteral(KORVENTA_CONSOLE_DIR)});
  ASSERT_TRUE(waitUntil([&] { return output.contains("agent endpoint") || server.state() == QProcess::NotRunning; }, 20s))
      << output.toStdString();
  const QRegularExpressionMatch listening =
      QRegularExpression("listening on 127\\.0\\.0\\.1:(\\d+)").match(QString::fromUtf8(output));
  ASSERT_TRUE(listening.hasMatch()) << output.toStdString();
  const auto port = static_cast<quint16>(listening.captured(1).toUInt());
  EXPECT_TRUE(output.contains("file descriptors: 256 allowed (soft limit raised from 200)")) << output.toStdString();
  EXPECT_TRUE(output.contains("limits lowered to fit the file descriptors: 196 connections")) << output.toStdString();

  // Now only a few more descriptors than the server holds: the silent connections take them all.
  const qint64 pid = server.processId();
  const rlimit tight{static_cast<rlim_t>(openDescriptors(pid) + 6), 256};
  ASSERT_EQ(::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &tight, nullptr), 0);
  SilentConnections silent;
  ASSERT_TRUE(silent.open(port, 30, true));
  ASSERT_TRUE(waitUntil([&] { return output.contains("accepting paused: no file descriptor left"); }, 10s))
      << output.toStdString();

  // Once they are gone, supporters get in again, while the limit stays as tight.
  silent.closeAll();
  const QString ca = stateDir + "/tls/ca.pem";
  const QUrl url(QStringLiteral("wss://127.0.0.1:%1%2").arg(port).arg(QLatin1String(kSupporterPath)));
  auto supporter = std::make_unique<ServerTestClient>(ca, url);
  EXPECT_TRUE(supporter->waitOpen(10s)) << output.toStdString();
  EXPECT_TRUE(waitUntil([&] { return output.contains("accepting again ("); }));
  EXPECT_EQ(output.count("accepting paused"), 1) << output.toStdString();
  supporter.reset();
  server.terminate();
  EXPECT_TRUE(server.waitForFinished(10000));
}

}  // namespace
