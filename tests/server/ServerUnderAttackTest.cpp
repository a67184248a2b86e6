// The server against a client that means harm: connections that never finish their TLS handshake,
// idle WebSockets, foreign web pages, guessing and device ID takeovers. Everything runs on 127.0.0.1.
#include "server/TlsFrontDoor.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/EventLoop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

using namespace korventa::server;
using korventa::test::Agent;
using korventa::test::pumpFor;
using korventa::test::waitUntil;
using namespace std::chrono_literals;

namespace {

using ServerUnderAttackTest = korventa::test::ServerFixture;

// Plain TCP connections to the server's port that never send a byte, opened without Qt so that they
// stay out of the event loop the server runs on.
class SilentConnections {
 public:
  ~SilentConnections() { closeAll(); }

  bool open(quint16 port, int count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      fds_.push_back(fd);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) return false;
    }
    return true;
  }
  // How many of them the server has closed (end of stream, reset or error on the client's side).
  int closedByServer() {
    int closed = 0;
    for (const int fd : fds_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        char byte;
        if (::recv(fd, &byte, 1, MSG_PEEK) <= 0) ++closed;
      }
    }
    return closed;
  }
  void closeAll() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

TEST_F(ServerUnderAttackTest, ConnectionsThatNeverFinishTheirHandshakeCannotStopTheAccepting) {
  start();
  const FrontDoorLimits limits;
  // Thirty that go away before their ClientHello: each gives its place back.
  {
    SilentConnections early;
    ASSERT_TRUE(early.open(server_->port(), 30));
    EXPECT_TRUE(waitUntil([&] {
      return early.closedByServer() == 30 - limits.maxHandshakesPerAddress &&
             server_->frontDoor()->unfinishedHandshakes() == limits.maxHandshakesPerAddress;
    })) << server_->frontDoor()->unfinishedHandshakes();
    early.closeAll();
    EXPECT_TRUE(waitUntil([&] { return server_->frontDoor()->unfinishedHandshakes() == 0; }))
        << server_->frontDoor()->unfinishedHandshakes();
  }
  {
    auto s = supporter();
    EXPECT_TRUE(s->isOpen());
  }

  // A thousand that stay open without a word, all from one address: only the newest few keep a place,
  // the older ones are closed.
  SilentConnections halfOpen;
  ASSERT_TRUE(halfOpen.open(server_->port(), 1000));
  EXPECT_TRUE(waitUntil([&] { return halfOpen.closedByServer() >= 1000 - limits.maxHandshakesPerAddress; }, 20s))
      << halfOpen.closedByServer();
  EXPECT_LE(server_->frontDoor()->unfinishedHandshakes(), limits.maxHandshakesPerAddress);

  // While they are still open, a supporter and an agent get through.
  QElapsedTimer clock;
  clock.start();
  auto s = supporter();
  const qint64 supporterMs = clock.elapsed();
  ASSERT_TRUE(s->isOpen());
  Agent a = registerAgent();
  EXPECT_FALSE(a.deviceId.isEmpty());
  s->send({{"type", "connect"}, {"deviceId", a.deviceId}, {"code", a.code}, {"name", "E"}});
  EXPECT_TRUE(s->next("waiting").has_value());
  std::printf("supporter connected %lld ms after the 1000 half-open connections\n",
              static_cast<long long>(supporterMs));
}

TEST_F(ServerUnderAttackTest, AStateDirectoryOthersCanWriteOrAStoreThatCannotBeReadWholeStopsTheStart) {
  const ServerOptions o = options();
  struct Case {
    QFile::Permissions mode;
    bool starts;
  };
  const QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
  const QFile::Permissions readOthers = QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
  const Case cases[] = {
      {owner, true},
      {owner | readOthers, true},
      {owner | readOthers | QFile::WriteGroup, false},
      {owner | readOthers | QFile::WriteOther, false},
  };
  ASSERT_TRUE(QDir().mkpath(o.stateDir));
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    ASSERT_TRUE(QFile::setPermissions(o.stateDir, c.mode));
    KorventaServer server(o);
    EXPECT_EQ(server.start(), c.starts) << server.errorString().toStdString();
    if (!c.starts) {
      EXPECT_TRUE(server.errorString().contains("written by other users"));
    }
    EXPECT_EQ(QFileInfo(o.stateDir).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser), c.mode);
  }
  ASSERT_TRUE(QFile::setPermissions(o.stateDir, owner));

  // A damaged store: the server does not start, says why, and leaves the file as it was.
  const QByteArray damaged = R"({"devices": {"123456789": {"lastSeen": 5}, )";
  QFile store(o.stateDir + "/devices.json");
  ASSERT_TRUE(store.open(QIODevice::WriteOnly));
  store.write(damaged);
  store.close();
  KorventaServer server(o);
  EXPECT_FALSE(server.start());
  EXPECT_TRUE(server.errorString().contains("device store cannot be read whole")) << server.errorString().toStdString();

  QProcess process;
  process.start(QStringLiteral(KORVENTA_SERVER_BINARY),
                {"--port", "0", "--state-dir", o.stateDir, "--console-dir", o.consoleDir});
  ASSERT_TRUE(process.waitForFinished(20000));
  EXPECT_NE(process.exitCode(), 0);
  EXPECT_TRUE(process.readAllStandardError().contains("device store cannot be read whole"));
  ASSERT_TRUE(store.open(QIODevice::ReadOnly));
  EXPECT_EQ(store.readAll(), damaged);
}

}  // namespace
