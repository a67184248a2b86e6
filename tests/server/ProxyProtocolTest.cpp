// The server behind a TCP load balancer that speaks the PROXY protocol: a relay in the test accepts on
// 127.0.0.1, connects to the server from another loopback address and sends the header it is given
// before passing the bytes on. Only the configured balancer is believed, and its clients are told apart.
#include "tests/server/ServerFixture.h"
#include "tests/support/EventLoop.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace korventa::server;
using korventa::test::Agent;
using korventa::test::ServerTestClient;
using korventa::test::waitUntil;
using namespace std::chrono_literals;

namespace {

// A TCP relay that connects to the server from `from` and writes `header` first.
class LoadBalancer {
 public:
  LoadBalancer(QString from, quint16 serverPort, QByteArray header)
      : from_(std::move(from)), serverPort_(serverPort), header_(std::move(header)) {
    QObject::connect(&listener_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* client = listener_.nextPendingConnection()) relay(client);
    });
    listener_.listen(QHostAddress::LocalHost, 0);
  }
  quint16 port() const { return listener_.serverPort(); }

 private:
  void relay(QTcpSocket* client) {
    auto* upstream = new QTcpSocket(client);
    upstream->bind(QHostAddress(from_), 0);
    QObject::connect(upstream, &QTcpSocket::connected, [this, client, upstream] {
      upstream->write(header_);
      upstream->write(client->readAll());
      QObject::connect(client, &QIODevice::readyRead, upstream, [client, upstream] { upstream->write(client->readAll()); });
    });
    QObject::connect(upstream, &QIODevice::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
    QObject::connect(upstream, &QAbstractSocket::disconnected, client, [client] { client->disconnectFromHost(); });
    QObject::connect(client, &QAbstractSocket::disconnected, upstream, [upstream] { upstream->disconnectFromHost(); });
    upstream->connectToHost(QHostAddress::LocalHost, serverPort_);
  }

  QString from_;
  quint16 serverPort_;
  QByteArray header_;
  QTcpServer listener_;
};

QByteArray v1(const char* client, int port) {
  return QStringLiteral("PROXY TCP4 %1 127.0.0.1 %2 8443\r\n").arg(QLatin1String(client)).arg(port).toLatin1();
}

QByteArray v2(const char* client, quint16 port) {
  QByteArray out("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
  uchar block[12];
  qToBigEndian<quint32>(QHostAddress(QLatin1String(client)).toIPv4Address(), block);
  qToBigEndian<quint32>(QHostAddress(QHostAddress::LocalHost).toIPv4Address(), block + 4);
  qToBigEndian<quint16>(port, block + 8);
  qToBigEndian<quint16>(8443, block + 10);
  return out + QByteArray(reinterpret_cast<const char*>(block), 12);
}

class ProxyProtocolTest : public korventa::test::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    ServerOptions o = options();
    o.frontDoor.proxyFrom = {QHostAddress::parseSubnet("127.0.0.2")};
    o.signalling.maxFailuresPerAddress = 3;
    o.signalling.maxSupportersPerAddress = 2;
    start(o);
  }

  std::unique_ptr<ServerTestClient> supporterThrough(const LoadBalancer& balancer) {
    return std::make_unique<ServerTestClient>(
        server_->caCertificatePath(),
        QUrl(QStringLiteral("wss://127.0.0.1:%1%2").arg(balancer.port()).arg(QLatin1String(kSupporterPath))));
  }

  // The answer to one connect with a wrong code.
  QString wrongCode(ServerTestClient& supporter, const Agent& agent) {
    supporter.send(connectMessage(agent, agent.code == "000000" ? "111111" : "000000"));
    const auto denied = supporter.next("denied");
    return denied ? denied->value("reason").toString() : QStringLiteral("no answer");
  }
};

TEST_F(ProxyProtocolTest, LockoutsAndPerAddressLimitsSeeTheClientTheBalancerNames) {
  Agent agent = registerAgent();
  LoadBalancer first("127.0.0.2", server_->port(), v1("203.0.113.7", 50001));
  LoadBalancer second("127.0.0.2", server_->port(), v2("203.0.113.8", 50002));

  auto guesser = supporterThrough(first);
  ASSERT_TRUE(guesser->waitOpen());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wrongCode(*guesser, agent), "invalid");
  EXPECT_EQ(wrongCode(*guesser, agent), "locked");

  // Another client of the same balancer, and a client that connects directly, are not locked out.
  auto other = supporterThrough(second);
  ASSERT_TRUE(other->waitOpen());
  EXPECT_EQ(wrongCode(*other, agent), "invalid");
  auto direct = supporter();
  EXPECT_EQ(wrongCode(*direct, agent), "invalid");
  // The balancer's client gets its session.
  auto honest = supporterThrough(second);
  ASSERT_TRUE(honest->waitOpen());
  EXPECT_FALSE(startSession(agent, *honest).isEmpty());

  // Two supporters per address: the first client has room for one more, then no more; the balancer's
  // address itself holds none of them.
  auto again = supporterThrough(first);
  ASSERT_TRUE(again->waitOpen());
  auto tooMany = supporterThrough(first);
  EXPECT_TRUE(tooMany->waitClosed());
  EXPECT_TRUE(guesser->isOpen() && again->isOpen() && other->isOpen() && honest->isOpen());
}

TEST_F(ProxyProtocolTest, AHeaderIsTakenOnlyFromTheBalancerAndTheBalancerMustSendOne) {
  const QByteArray localV2("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);  // LOCAL: the balancer's own check
  const struct {
    const char* name;
    const char* from;
    QByteArray header;
    bool opens;
  } cases[] = {
      {"a header from an address that is no balancer", "127.0.0.3", v1("203.0.113.7", 50001), false},
      {"a v2 header from an address that is no balancer", "127.0.0.3", v2("203.0.113.7", 50001), false},
      {"the balancer without a header", "127.0.0.2", {}, false},
      {"the balancer with a broken header", "127.0.0.2", "PROXY TCP4 203.0.113.7\r\n", false},
      {"the balancer's own connection (LOCAL)", "127.0.0.2", localV2, true},
      {"a client of the balancer", "127.0.0.2", v1("198.51.100.1", 40000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadBalancer balancer(c.from, server_->port(), c.header);
    auto s = supporterThrough(balancer);
    EXPECT_EQ(s->waitOpen(8s), c.opens);
  }
  // Refusals leave nothing behind.
  EXPECT_TRUE(waitUntil([&] { return server_->frontDoor()->waitingProxyHeaders() == 0; }));
}

}  // namespace
