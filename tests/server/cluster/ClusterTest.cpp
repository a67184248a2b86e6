// Two and three real server processes on one real PostgreSQL with --cluster: a supporter on one node
// reaches an agent on another, wrong codes count on every node, and when a node is killed its sessions
// end on the other side and its agents come back on the others with their IDs.
#include "server/accounts/Totp.h"
#include "server/store/Database.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/ServerProcess.h"
#include "tests/server/ServerTestClient.h"
#include "tests/server/store/PostgresServer.h"
#include "tests/support/EventLoop.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QUrlQuery>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>

namespace korventa::test {
namespace {

using namespace std::chrono_literals;

struct Node {
  QTemporaryDir dir;
  ServerProcess process;
  QString ca() const { return dir.filePath("state/tls/ca.pem"); }
};

struct Agent {
  std::unique_ptr<ServerTestClient> client;
  QString deviceId;
  QString secret;
  QString code;
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    postgres = PostgresServer::shared(&error);
    ASSERT_TRUE(postgres) << error.toStdString();
    const auto fresh = postgres->createDatabase(&error);
    ASSERT_TRUE(fresh) << error.toStdString();
    location = *fresh;
  }

  QString databaseUrl() const {
    const QString socketDir = QString::fromLatin1(QUrl::toPercentEncoding(postgres->socketDirectory()));
    return QStringLiteral("postgresql://%1@%2/%3").arg(PostgresServer::kUser, socketDir, location.name);
  }

  Node& startNode(std::unique_ptr<Node> prepared = nullptr, const QStringList& more = {}) {
    nodes.push_back(prepared ? std::move(prepared) : std::make_unique<Node>());
    Node& node = *nodes.back();
    EXPECT_TRUE(node.process.start(node.dir.filePath("state"), {}, {},
                                   QStringList{"--cluster", "--database", databaseUrl(), "--supporter-idle-timeout", "60"} +
                                       more))
        << node.process.output.toStdString();
    return node;
  }

  static std::unique_ptr<ServerTestClient> open(Node& node, const char* path) {
    auto client = std::make_unique<ServerTestClient>(node.ca(), QUrl(node.process.url(path)));
    EXPECT_TRUE(client->waitOpen()) << node.process.output.toStdString();
    return client;
  }

  static Agent registerAgent(Node& node, const QString& deviceId = {}, const QString& secret = {}) {
    Agent agent{open(node, "/korventa-support/ws"), {}, {}, {}};
    QJsonObject message{{"type", "register"}, {"name", "Testrechner"}, {"deviceSecret", secret}};
    if (!deviceId.isEmpty()) message.insert("deviceId", deviceId);
    agent.client->send(message);
    const auto registered = agent.client->next("registered");
    EXPECT_TRUE(registered);
    if (!registered) return agent;
    agent.deviceId = registered->value("deviceId").toString();
    agent.secret = registered->value("deviceSecret").toString(secret);
    agent.code = registered->value("code").toString();
    return agent;
  }

  static QJsonObject connect(const Agent& agent, const QString& code) {
    return {{"type", "connect"}, {"deviceId", agent.deviceId}, {"code", code}, {"name", "Erika"}};
  }

  // The supporter asks with the agent's code and the agent accepts; the request as the agent saw it,
  // once both sides have "session-start".
  static std::optional<QJsonObject> startSession(ServerTestClient& supporter, const Agent& agent) {
    supporter.send(connect(agent, agent.code));
    if (!supporter.next("waiting")) return std::nullopt;
    const auto request = agent.client->next("connection-request");
    if (!request) return std::nullopt;
    agent.client->send({{"type", "accept"}, {"sessionId", request->value("sessionId")}});
    if (!supporter.next("session-start")) return std::nullopt;
    return request;
  }

  // The agent's ID is in the shared store (its node writes it on a thread of its own).
  bool stored(const QString& deviceId) {
    QString error;
    auto db = server::Database::open(location, &error);
    if (!db) return false;
    return waitUntil([&] {
      QSqlQuery query(db->connection());
      query.prepare("SELECT 1 FROM devices WHERE device_id = ? AND reserved = 0");
      query.addBindValue(deviceId);
      return query.exec() && query.next();
    }, 5s);
  }

  PostgresServer* postgres = nullptr;
  server::DatabaseLocation location;
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(ClusterTest, ASessionRunsBetweenAnAgentOnOneNodeAndASupporterOnAnother) {
  Node& a = startNode();
  Node& b = startNode();
  Agent agent = registerAgent(a);
  auto supporter = open(b, "/korventa-support/supporter");

  supporter->send(connect(agent, agent.code));
  const auto waiting = supporter->next("waiting");
  ASSERT_TRUE(waiting) << b.process.output.toStdString();
  const auto request = agent.client->next("connection-request");
  ASSERT_TRUE(request);
  const QString sessionId = request->value("sessionId").toString();
  EXPECT_EQ(waiting->value("sessionId").toString(), sessionId);
  EXPECT_EQ(request->value("supporter").toString(), "Erika");

  agent.client->send({{"type", "accept"}, {"sessionId", sessionId}});
  ASSERT_TRUE(agent.client->next("session-start"));
  ASSERT_TRUE(supporter->next("session-start"));

  // An offer far over NOTIFY's 8,000 bytes one way, small answers the other, in their order.
  const QJsonObject offer{{"type", "offer"}, {"sdp", QString("v=0 a=candidate ").repeated(1500)}};
  supporter->send({{"type", "signal"}, {"sessionId", sessionId}, {"data", offer}});
  const auto relayedOffer = agent.client->next("signal");
  ASSERT_TRUE(relayedOffer);
  EXPECT_EQ(relayedOffer->value("data").toObject(), offer);
  for (int i = 0; i < 3; ++i) {
    agent.client->send({{"type", "signal"}, {"sessionId", sessionId}, {"data", QJsonObject{{"candidate", i}}}});
  }
  for (int i = 0; i < 3; ++i) {
    const auto candidate = supporter->next("signal");
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->value("data").toObject().value("candidate").toInt(), i);
  }

  supporter->send({{"type", "hangup"}, {"sessionId", sessionId}});
  const auto agentEnd = agent.client->next("session-end");
  ASSERT_TRUE(agentEnd);
  EXPECT_EQ(agentEnd->value("reason").toString(), "Supporter hat die Verbindung beendet");
  const auto supporterEnd = supporter->next("session-end");
  ASSERT_TRUE(supporterEnd);
  EXPECT_EQ(supporterEnd->value("reason").toString(), "supporter-hangup");

  // The code is renewed at the start and at a refusal; a refusal and a supporter whose page goes away
  // cross too. The request made with the renewed code:
  const auto askWithNewCode = [&]() -> std::optional<QJsonObject> {
    const auto renewed = agent.client->next("code");
    if (!renewed) return std::nullopt;
    agent.code = renewed->value("code").toString();
    agent.client->clear();
    supporter->clear();
    supporter->send(connect(agent, agent.code));
    if (!supporter->next("waiting")) return std::nullopt;
    return agent.client->next("connection-request");
  };
  const auto second = askWithNewCode();
  ASSERT_TRUE(second);
  agent.client->send({{"type", "reject"}, {"sessionId", second->value("sessionId")}});
  EXPECT_TRUE(supporter->next("rejected"));
  const auto third = askWithNewCode();
  ASSERT_TRUE(third);
  supporter->close();
  const auto gone = agent.client->next("session-end");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->value("sessionId"), third->value("sessionId"));
  EXPECT_EQ(gone->value("reason").toString(), "Supporter ist nicht mehr verbunden");
}

QByteArray post(Node& node, const QByteArray& path, const QByteArray& body, const QByteArray& cookie = {}) {
  return httpsRequest(node.process.port, node.ca(),
                      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + QByteArray::number(body.size()) + "\r\n" +
                          (cookie.isEmpty() ? QByteArray() : "Cookie: " + cookie + "\r\n") + "\r\n" + body);
}

TEST_F(ClusterTest, ALoginMadeOnOneNodeHoldsOnTheOthersUntilItsLogout) {
  // The operator adds the account on one node's state and gives the others the same key.
  auto first = std::make_unique<Node>();
  QProcess add;
  add.start(QStringLiteral(KORVENTA_SERVER_BINARY),
            {"supporter", "add", "anna", "--name", "Anna Berger", "--organisation", "Beispiel GmbH", "--password-stdin",
             "--state-dir", first->dir.filePath("state"), "--database", databaseUrl()});
  add.write("erstes Passwort\n");
  add.closeWriteChannel();
  ASSERT_TRUE(add.waitForFinished(60'000));
  const QString added = QString::fromUtf8(add.readAllStandardOutput() + add.readAllStandardError());
  ASSERT_EQ(add.exitCode(), 0) << added.toStdString();
  const QRegularExpressionMatch uri = QRegularExpression(QStringLiteral("otpauth://\\S+")).match(added);
  ASSERT_TRUE(uri.hasMatch());
  const QByteArray secret =
      server::base32Decode(QUrlQuery(QUrl(uri.captured(0))).queryItemValue(QStringLiteral("secret"))).value_or(QByteArray());
  auto second = std::make_unique<Node>();
  ASSERT_TRUE(QDir().mkdir(second->dir.filePath("state")));
  QFile::setPermissions(second->dir.filePath("state"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  ASSERT_TRUE(QFile::copy(first->dir.filePath("state/accounts.key"), second->dir.filePath("state/accounts.key")));
  Node& a = startNode(std::move(first));
  Node& b = startNode(std::move(second));
  Agent agent = registerAgent(a);

  const QString code = server::hotpCode(secret, static_cast<quint64>(server::totpStep(QDateTime::currentSecsSinceEpoch())));
  const QByteArray login = post(a, "/korventa-support/login",
                                QJsonDocument(QJsonObject{{"login", "anna"}, {"password", "erstes Passwort"}, {"code", code}}).toJson());
  ASSERT_TRUE(login.startsWith("HTTP/1.1 200")) << login.toStdString();
  const QRegularExpressionMatch cookieMatch =
      QRegularExpression(QStringLiteral("Set-Cookie: (korventa_session=[0-9a-f]{64});")).match(QString::fromLatin1(login));
  ASSERT_TRUE(cookieMatch.hasMatch());
  const QByteArray cookie = cookieMatch.captured(1).toLatin1();

  // Its WebSocket reaches the other node, which knows who it is and reaches the device on the first.
  const auto supporterWith = [&](Node& node) {
    QNetworkRequest request(QUrl(node.process.url("/korventa-support/supporter")));
    request.setRawHeader("Cookie", cookie);
    return std::make_unique<ServerTestClient>(node.ca(), request);
  };
  auto supporter = supporterWith(b);
  ASSERT_TRUE(supporter->waitOpen());
  supporter->send(connect(agent, agent.code));
  ASSERT_TRUE(supporter->next("waiting")) << b.process.output.toStdString();
  const auto request = agent.client->next("connection-request");
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->value("verified").toBool());
  EXPECT_EQ(request->value("verifiedName").toString(), "Anna Berger");
  EXPECT_EQ(request->value("verifiedOrganisation").toString(), "Beispiel GmbH");

  // Logged out on the second node: the login is over on the first too, and the connection with it.
  EXPECT_TRUE(post(b, "/korventa-support/logout", {}, cookie).startsWith("HTTP/1.1 204"));
  EXPECT_TRUE(supporter->waitClosed());
  auto refused = supporterWith(a);
  EXPECT_TRUE(refused->waitClosed());
  EXPECT_FALSE(refused->isOpen());
}

TEST_F(ClusterTest, ADeviceIsOnlineOnOneNodeAtATime) {
  Node& a = startNode();
  Node& b = startNode();
  Agent first = registerAgent(a);
  ASSERT_TRUE(stored(first.deviceId));
  // The same device connects again on the other node: its old connection goes.
  Agent again = registerAgent(b, first.deviceId, first.secret);
  EXPECT_EQ(again.deviceId, first.deviceId);
  EXPECT_TRUE(first.client->waitClosed());

  // A supporter on the first node reaches it on the second, with the new connection's code only.
  auto supporter = open(a, "/korventa-support/supporter");
  supporter->send(connect(again, first.code == again.code ? QStringLiteral("000000") : first.code));
  EXPECT_TRUE(supporter->next("denied"));
  supporter->clear();
  supporter->send(connect(again, again.code));
  EXPECT_TRUE(supporter->next("waiting"));
  EXPECT_TRUE(again.client->next("connection-request"));
}

TEST_F(ClusterTest, WrongCodesCountOnEveryNode) {
  Node& a = startNode();
  Node& b = startNode();
  Agent onA = registerAgent(a);
  Agent onB = registerAgent(b);
  const auto wrong = [](const Agent& agent) { return agent.code == "999999" ? QStringLiteral("999998") : QStringLiteral("999999"); };
  auto supporterA = open(a, "/korventa-support/supporter");
  auto supporterB = open(b, "/korventa-support/supporter");

  // Four wrong codes from one source go without a wait, wherever they are tried: one on each node's
  // own device and one across each way. No node alone has seen all four.
  for (auto [supporter, agent] : {std::pair{supporterA.get(), &onA}, std::pair{supporterB.get(), &onB},
                                  std::pair{supporterB.get(), &onA}, std::pair{supporterA.get(), &onB}}) {
    supporter->clear();
    supporter->send(connect(*agent, wrong(*agent)));
    const auto denied = supporter->next("denied");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->value("reason").toString(), "invalid");
  }
  // The fifth waits, even with the right code, on either node and for either device.
  for (auto [supporter, agent] : {std::pair{supporterA.get(), &onB}, std::pair{supporterB.get(), &onA}}) {
    supporter->clear();
    supporter->send(connect(*agent, agent->code));
    const auto denied = supporter->next("denied");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->value("reason").toString(), "locked");
    EXPECT_GE(denied->value("retryAfter").toDouble(), 1);
  }
  EXPECT_FALSE(onA.client->next("connection-request", 0ms));
  EXPECT_FALSE(onB.client->next("connection-request", 0ms));
}

// The answer to one connect: the reason of "denied", or "waiting".
QString answerTo(ServerTestClient& supporter, const QJsonObject& connect, double* retryAfter = nullptr) {
  supporter.clear();
  supporter.send(connect);
  QString type;
  waitUntil([&] {
    for (const QJsonObject& m : supporter.pending()) {
      if (m.value("type") == "denied" || m.value("type") == "waiting") type = m.value("type").toString();
    }
    return !type.isEmpty();
  }, 5s);
  if (type.isEmpty()) return QStringLiteral("no answer");
  const auto answer = supporter.next(type, 0ms);
  if (retryAfter) *retryAfter = answer->value("retryAfter").toDouble();
  return type == "waiting" ? type : answer->value("reason").toString();
}

TEST_F(ClusterTest, WrongCodesShareOneBudgetInTheDatabaseThatANodeStartedLaterSees) {
  Node& a = startNode();
  Node& b = startNode();
  Agent onA = registerAgent(a);
  Agent onB = registerAgent(b);
  const auto wrong = [](const Agent& agent) {
    return connect(agent, agent.code == "999999" ? QStringLiteral("999998") : QStringLiteral("999999"));
  };
  auto supporterA = open(a, "/korventa-support/supporter");
  auto supporterB = open(b, "/korventa-support/supporter");

  // The three free wrong codes, spread over both nodes.
  EXPECT_EQ(answerTo(*supporterA, wrong(onA)), "invalid");
  EXPECT_EQ(answerTo(*supporterB, wrong(onB)), "invalid");
  EXPECT_EQ(answerTo(*supporterA, wrong(onB)), "invalid");
  // The fourth sent to both nodes at once: one of them spends it, the other has to wait.
  supporterA->clear();
  supporterB->clear();
  supporterA->send(wrong(onA));
  supporterB->send(wrong(onB));
  const auto answerA = supporterA->next("denied");
  const auto answerB = supporterB->next("denied");
  ASSERT_TRUE(answerA && answerB);
  const QStringList reasons{answerA->value("reason").toString(), answerB->value("reason").toString()};
  EXPECT_EQ(reasons.count("invalid"), 1) << reasons.join(", ").toStdString();
  EXPECT_EQ(reasons.count("locked"), 1) << reasons.join(", ").toStdString();

  // Two more, each as soon as the wait allows (tried every 200 ms): 1 s, then 2 s; then the source
  // waits 4 s.
  for (int more = 0; more < 2; ++more) {
    QString reason;
    for (int tries = 0; tries < 30 && (reason = answerTo(*supporterB, wrong(onA))) == "locked"; ++tries) pumpFor(200ms);
    ASSERT_EQ(reason, "invalid");
  }
  // A node that starts now has seen none of this, and holds the source back all the same, even with
  // the right code.
  Node& c = startNode();
  Agent onC = registerAgent(c);
  auto supporterC = open(c, "/korventa-support/supporter");
  double retryAfter = 0;
  EXPECT_EQ(answerTo(*supporterC, connect(onC, onC.code), &retryAfter), "locked");
  EXPECT_GE(retryAfter, 1);
  EXPECT_LE(retryAfter, 4);
  EXPECT_FALSE(onC.client->next("connection-request", 0ms));

  // The wait ends when it said: after retryAfter seconds the right code gets through.
  pumpFor(std::chrono::milliseconds(static_cast<qint64>(retryAfter * 1000) + 100));
  EXPECT_EQ(answerTo(*supporterC, connect(onC, onC.code)), "waiting");
  EXPECT_TRUE(onC.client->next("connection-request"));
}

TEST_F(ClusterTest, ADeviceWithoutASecretOnlineOnOneNodeIsNotTakenOnAnother) {
  Node& a = startNode();
  Node& b = startNode();
  // An agent that keeps no secret (it sends no "deviceSecret").
  const auto registerWithoutSecret = [](Node& node, const QString& deviceId) {
    Agent agent{open(node, "/korventa-support/ws"), {}, {}, {}};
    QJsonObject message{{"type", "register"}, {"name", "Altrechner"}};
    if (!deviceId.isEmpty()) message.insert("deviceId", deviceId);
    agent.client->send(message);
    const auto registered = agent.client->next("registered");
    EXPECT_TRUE(registered);
    if (registered) {
      agent.deviceId = registered->value("deviceId").toString();
      agent.code = registered->value("code").toString();
      EXPECT_FALSE(registered->contains("deviceSecret"));
    }
    return agent;
  };
  Agent first = registerWithoutSecret(a, {});
  ASSERT_TRUE(stored(first.deviceId));

  // Someone else names its ID on the other node: as on one node, it gets an ID of its own.
  Agent other = registerWithoutSecret(b, first.deviceId);
  EXPECT_FALSE(other.deviceId.isEmpty());
  EXPECT_NE(other.deviceId, first.deviceId);
  EXPECT_TRUE(first.client->isOpen());
  auto supporter = open(b, "/korventa-support/supporter");
  EXPECT_EQ(answerTo(*supporter, connect(first, first.code)), "waiting");
  EXPECT_TRUE(first.client->next("connection-request"));
}

TEST_F(ClusterTest, ANodeThatStopsEndsItsSessionsOnBothSides) {
  Node& a = startNode();
  Node& b = startNode();
  Agent agent = registerAgent(a);
  auto supporter = open(b, "/korventa-support/supporter");
  const auto request = startSession(*supporter, agent);
  ASSERT_TRUE(request);

  b.process.process.terminate();  // the supporter's node stops cleanly
  const auto supporterEnd = supporter->next("session-end");
  ASSERT_TRUE(supporterEnd);
  EXPECT_EQ(supporterEnd->value("reason").toString(), "server-shutdown");
  const auto agentEnd = agent.client->next("session-end");
  ASSERT_TRUE(agentEnd);
  EXPECT_EQ(agentEnd->value("sessionId"), request->value("sessionId"));
  EXPECT_EQ(agentEnd->value("reason").toString(), "Supporter ist nicht mehr verbunden");
  EXPECT_TRUE(b.process.process.waitForFinished(10000));
  EXPECT_TRUE(agent.client->isOpen());
}

TEST_F(ClusterTest, AKilledNodesSessionsEndAndItsAgentsComeBackOnTheOthers) {
  Node& a = startNode();
  Node& b = startNode();
  Node& c = startNode();
  Agent inSession = registerAgent(a);
  Agent idle = registerAgent(a);
  ASSERT_TRUE(stored(inSession.deviceId));
  ASSERT_TRUE(stored(idle.deviceId));
  auto supporter = open(b, "/korventa-support/supporter");
  const auto request = startSession(*supporter, inSession);
  ASSERT_TRUE(request);

  a.process.process.kill();
  ASSERT_TRUE(a.process.process.waitForFinished(5000));
  const auto end = supporter->next("session-end", 15s);
  ASSERT_TRUE(end) << b.process.output.toStdString();
  EXPECT_EQ(end->value("sessionId"), request->value("sessionId"));
  EXPECT_EQ(end->value("reason").toString(), "agent-offline");
  EXPECT_TRUE(inSession.client->waitClosed());

  // The agents reconnect, each to another node, and keep their IDs.
  Agent back = registerAgent(c, inSession.deviceId, inSession.secret);
  EXPECT_EQ(back.deviceId, inSession.deviceId);
  Agent idleBack = registerAgent(b, idle.deviceId, idle.secret);
  EXPECT_EQ(idleBack.deviceId, idle.deviceId);
  supporter->clear();
  supporter->send(connect(back, back.code));
  ASSERT_TRUE(supporter->next("waiting"));
  EXPECT_TRUE(back.client->next("connection-request"));
  auto onC = open(c, "/korventa-support/supporter");
  onC->send(connect(idleBack, idleBack.code));
  EXPECT_TRUE(onC->next("waiting"));
}

TEST_F(ClusterTest, NodesSharingOnePortEachTakeSomeAgentsAndEverySupporterReachesEveryAgent) {
  Node& a = startNode(nullptr, {"--reuse-port"});
  const QString tls = a.dir.filePath("state/tls/");
  Node& b = startNode(nullptr, {"--reuse-port", "--port", QString::number(a.process.port), "--cert",
                                tls + "server.pem", "--key", tls + "server.key"});
  ASSERT_EQ(b.process.port, a.process.port) << b.process.output.toStdString();

  // The kernel picks a node by each connection's ports: with 24 agents, one node getting none would
  // happen about once in 2^23 runs.
  std::vector<Agent> agents;
  for (int i = 0; i < 24; ++i) {
    agents.push_back(registerAgent(a));
    ASSERT_FALSE(agents.back().deviceId.isEmpty());
  }
  const auto registeredOn = [](Node& node) { return node.process.output.count("registered from"); };
  ASSERT_TRUE(waitUntil([&] { return registeredOn(a) + registeredOn(b) == 24; }))
      << a.process.output.toStdString() << b.process.output.toStdString();
  EXPECT_GT(registeredOn(a), 0);
  EXPECT_GT(registeredOn(b), 0);

  // A supporter of its own for each agent, landing on either node.
  for (const Agent& agent : agents) {
    auto supporter = open(a, "/korventa-support/supporter");
    const auto request = startSession(*supporter, agent);
    ASSERT_TRUE(request) << agent.deviceId.toStdString();
    supporter->send({{"type", "hangup"}, {"sessionId", request->value("sessionId")}});
    ASSERT_TRUE(agent.client->next("session-end"));
  }
}

TEST_F(ClusterTest, ALoneServerDoesNotStartOnASharedPort) {
  QTemporaryDir dir;
  ServerProcess server;
  EXPECT_FALSE(server.start(dir.filePath("state"), {}, {}, {"--reuse-port"}));
  ASSERT_EQ(server.process.state(), QProcess::NotRunning);  // start() waited for it to end
  EXPECT_EQ(server.process.exitCode(), 2);
  EXPECT_TRUE(server.output.contains("--reuse-port needs --cluster")) << server.output.toStdString();
}

}  // namespace
}  // namespace korventa::test
