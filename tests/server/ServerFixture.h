#pragma once
// A real server on 127.0.0.1 with its own state directory, and helpers that register agents, open
// supporter connections and start sessions over real TLS WebSockets.

#include "server/KorventaServer.h"
#include "server/SupporterIdentity.h"
#include "tests/server/ServerTestClient.h"

#include <QFile>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace korventa::test {

using namespace korventa::server;

struct Agent {
  std::unique_ptr<ServerTestClient> client;
  QString deviceId;
  QString code;
};

// One raw HTTPS request, driven by the event loop (the server runs on this thread too); returns
// everything the server sent until it closed the connection.
inline QByteArray httpsRequest(quint16 port, const QString& caPath, const QByteArray& request) {
  QSslSocket socket;
  QFile f(caPath);
  f.open(QIODevice::ReadOnly);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(QSslCertificate::fromData(f.readAll(), QSsl::Pem));
  socket.setSslConfiguration(tls);
  QByteArray response;
  bool closed = false;
  QObject::connect(&socket, &QSslSocket::encrypted, [&] { socket.write(request); });
  QObject::connect(&socket, &QIODevice::readyRead, [&] { response += socket.readAll(); });
  QObject::connect(&socket, &QAbstractSocket::disconnected, [&] { closed = true; });
  socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
  if (!waitUntil([&] { return closed; }, std::chrono::milliseconds(8000))) return "no answer: " + socket.errorString().toUtf8();
  return response + socket.readAll();
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(state_.isValid()); }

  ServerOptions options() const {
    ServerOptions o;
    o.port = 0;
    o.stateDir = state_.path() + "/state";
    o.consoleDir = QStringLiteral(KORVENTA_CONSOLE_DIR);
    return o;
  }

  void start(ServerOptions o) {
    server_.reset();
    server_ = std::make_unique<KorventaServer>(o);
    ASSERT_TRUE(server_->start()) << server_->errorString().toStdString();
  }
  void start(ServerOptions o, const SignallingLimits& limits) {
    o.signalling = limits;
    start(std::move(o));
  }
  void start() { start(options()); }

  QUrl url(const char* path) const {
    return QUrl(QStringLiteral("wss://127.0.0.1:%1%2").arg(server_->port()).arg(QLatin1String(path)));
  }
  std::unique_ptr<ServerTestClient> open(const char* path) {
    auto c = std::make_unique<ServerTestClient>(server_->caCertificatePath(), url(path));
    EXPECT_TRUE(c->waitOpen());
    return c;
  }
  std::unique_ptr<ServerTestClient> supporter() { return open(kSupporterPath); }

  // A supporter connection that the signalling core takes with `identity`, as the front door hands it
  // over once it has checked a login. It comes through a plain WebSocket server of the test's own on
  // 127.0.0.1, so its address is the same as that of every other test client.
  std::unique_ptr<ServerTestClient> supporterAs(const SupporterIdentity& identity) {
    if (!sideDoor_) {
      sideDoor_ = std::make_unique<QWebSocketServer>(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
      EXPECT_TRUE(sideDoor_->listen(QHostAddress::LocalHost, 0));
      QObject::connect(sideDoor_.get(), &QWebSocketServer::newConnection, [this] {
        while (QWebSocket* socket = sideDoor_->nextPendingConnection()) {
          server_->signalling()->addSupporter(socket, sideDoorIdentity_);
          ++sideDoorAdopted_;
        }
      });
    }
    sideDoorIdentity_ = identity;
    const int before = sideDoorAdopted_;
    auto c = std::make_unique<ServerTestClient>(
        QString(), QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(sideDoor_->serverPort())));
    EXPECT_TRUE(c->waitOpen());
    EXPECT_TRUE(waitUntil([&] { return sideDoorAdopted_ > before; }, std::chrono::milliseconds(5000)));
    return c;
  }
  static SupporterIdentity verifiedIdentity(const QString& account = QStringLiteral("aberger"),
                                            const QString& displayName = QStringLiteral("Anna Berger"),
                                            const QString& organisation = QStringLiteral("Beispiel GmbH")) {
    return {true, account, displayName, organisation};
  }

  Agent registerAgent(const QJsonObject& extra = {}) {
    Agent a;
    a.client = open(kAgentPath);
    QJsonObject reg{{"type", "register"}, {"name", "Testrechner"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) reg.insert(it.key(), it.value());
    a.client->send(reg);
    const auto registered = a.client->next("registered");
    EXPECT_TRUE(registered.has_value());
    if (registered) {
      a.deviceId = registered->value("deviceId").toString();
      a.code = registered->value("code").toString();
    }
    return a;
  }

  static QJsonObject connectMessage(const Agent& a, const QString& code, const QString& name = "Erika") {
    return {{"type", "connect"}, {"deviceId", a.deviceId}, {"code", code}, {"name", name}};
  }

  // Sends a "connect" and returns the answer: "waiting" or "denied" (empty when none comes). Messages
  // the client had received before are dropped.
  static QJsonObject answerTo(ServerTestClient& s, const QJsonObject& connect) {
    s.clear();
    s.send(connect);
    QJsonObject answer;
    waitUntil(
        [&] {
          for (const QJsonObject& m : s.pending()) {
            const QString type = m.value("type").toString();
            if (answer.isEmpty() && (type == "waiting" || type == "denied")) answer = m;
          }
          return !answer.isEmpty();
        },
        std::chrono::milliseconds(5000));
    s.clear();
    return answer;
  }
  // "waiting", or the reason of "denied".
  static std::string outcomeOf(const QJsonObject& answer) {
    return answer.value("type").toString() == "waiting" ? "waiting" : answer.value("reason").toString().toStdString();
  }

  // Supporter asks, agent accepts; returns the session ID (empty on failure).
  QString startSession(Agent& a, ServerTestClient& s) {
    s.send(connectMessage(a, a.code));
    const auto request = a.client->next("connection-request");
    const auto waiting = s.next("waiting");
    if (!request || !waiting) return {};
    const QString id = request->value("sessionId").toString();
    EXPECT_EQ(waiting->value("sessionId").toString(), id);
    a.client->send({{"type", "accept"}, {"sessionId", id}});
    const auto agentStart = a.client->next("session-start");
    const auto supporterStart = s.next("session-start");
    if (!agentStart || !supporterStart) return {};
    if (const auto renewed = a.client->next("code")) a.code = renewed->value("code").toString();
    return id;
  }

  QTemporaryDir state_;
  std::unique_ptr<KorventaServer> server_;
  // After server_, so that it goes first.
  std::unique_ptr<QWebSocketServer> sideDoor_;
  SupporterIdentity sideDoorIdentity_;
  int sideDoorAdopted_ = 0;
};

}  // namespace korventa::test
