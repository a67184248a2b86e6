// The server against a client that means harm: connections that never finish their TLS handshake,
// idle WebSockets, foreign web pages, guessing and device ID takeovers. Everything runs on 127.0.0.1.
#include "server/TlsFrontDoor.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/SilentConnections.h"
#include "tests/support/EventLoop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace korventa::server;
using korventa::test::SilentConnections;
using korventa::test::Agent;
using korventa::test::pumpFor;
using korventa::test::waitUntil;
using namespace std::chrono_literals;

namespace {

using ServerUnderAttackTest = korventa::test::ServerFixture;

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

// The keys of a "registered" answer, sorted: what a prober learns besides the ID itself.
QStringList keysOf(const std::optional<QJsonObject>& m) {
  QStringList keys = m ? m->keys() : QStringList{};
  keys.sort();
  return keys;
}

TEST_F(ServerUnderAttackTest, ADeviceIdGoesOnlyToTheHolderOfItsSecretAndAnswersDoNotTellWhoIsOnline) {
  start();
  auto registerRaw = [&](const QJsonObject& m) {
    auto client = open(kAgentPath);
    client->send(m);
    auto answer = client->next("registered");
    return std::make_pair(std::move(client), answer);
  };
  // A new agent's first registration: ID and secret.
  auto [owner, ownerAnswer] = registerRaw({{"type", "register"}, {"name", "n"}, {"deviceSecret", ""}});
  ASSERT_TRUE(ownerAnswer.has_value());
  const QString ownerId = ownerAnswer->value("deviceId").toString();
  const QString secret = ownerAnswer->value("deviceSecret").toString();
  EXPECT_EQ(secret.size(), 64);
  EXPECT_EQ(keysOf(ownerAnswer), (QStringList{"code", "deviceId", "deviceSecret", "type"}));

  // Claims of that ID without its secret, first while the owner is online, then while it is offline:
  // every one gets a fresh ID, in an answer of the same shape.
  const QList<QJsonObject> claims{
      {{"type", "register"}, {"name", "x"}, {"deviceId", ownerId}},
      {{"type", "register"}, {"name", "x"}, {"deviceId", ownerId}, {"deviceSecret", ""}},
      {{"type", "register"}, {"name", "x"}, {"deviceId", ownerId}, {"deviceSecret", QString(64, u'0')}},
  };
  QList<QStringList> shapes;
  for (const bool ownerOnline : {true, false}) {
    if (!ownerOnline) {
      owner->close();
      ASSERT_TRUE(waitUntil([&] { return server_->signalling()->onlineAgents() == 0; }));
    }
    for (const QJsonObject& claim : claims) {
      SCOPED_TRACE(QJsonDocument(claim).toJson(QJsonDocument::Compact).toStdString());
      auto [client, answer] = registerRaw(claim);
      ASSERT_TRUE(answer.has_value());
      EXPECT_NE(answer->value("deviceId").toString(), ownerId);
      shapes.append(keysOf(answer));
    }
  }
  for (int i = 0; i < claims.size(); ++i) EXPECT_EQ(shapes[i], shapes[i + claims.size()]) << i;

  // The owner comes back with its secret and keeps its ID, also while its old connection is still
  // open (a connection the agent has given up on): the old one is closed.
  auto [back, backAnswer] =
      registerRaw({{"type", "register"}, {"name", "n"}, {"deviceId", ownerId}, {"deviceSecret", secret}});
  ASSERT_TRUE(backAnswer.has_value());
  EXPECT_EQ(backAnswer->value("deviceId").toString(), ownerId);
  EXPECT_FALSE(backAnswer->contains("deviceSecret"));
  auto [again, againAnswer] =
      registerRaw({{"type", "register"}, {"name", "n"}, {"deviceId", ownerId}, {"deviceSecret", secret}});
  ASSERT_TRUE(againAnswer.has_value());
  EXPECT_EQ(againAnswer->value("deviceId").toString(), ownerId);
  EXPECT_TRUE(back->waitClosed());
  EXPECT_TRUE(again->isOpen());

  // An ID this server never handed out is not given to anyone, with or without a secret.
  for (const QJsonObject& claim : QList<QJsonObject>{
           {{"type", "register"}, {"name", "x"}, {"deviceId", "000000001"}},
           {{"type", "register"}, {"name", "x"}, {"deviceId", "000000001"}, {"deviceSecret", secret}}}) {
    auto [client, answer] = registerRaw(claim);
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->value("deviceId").toString(), "000000001");
  }
}

TEST_F(ServerUnderAttackTest, NewDeviceIdsAreLimitedPerAddressWhileKnownDevicesStillRegister) {
  SignallingLimits limits;
  limits.maxNewIdsPerAddress = 3;
  start(options(), limits);
  Agent known = registerAgent();
  Agent second = registerAgent();
  Agent third = registerAgent();
  // The fourth new ID from this address is refused: the connection is closed without an answer.
  auto refused = open(kAgentPath);
  refused->send({{"type", "register"}, {"name", "x"}});
  EXPECT_TRUE(refused->waitClosed());
  EXPECT_TRUE(refused->pending().isEmpty());
  // A device without a secret (an older agent) comes back under its ID all the same.
  known.client->close();
  ASSERT_TRUE(waitUntil([&] { return server_->signalling()->onlineAgents() == 2; }));
  Agent back = registerAgent({{"deviceId", known.deviceId}});
  EXPECT_EQ(back.deviceId, known.deviceId);
}

TEST_F(ServerUnderAttackTest, IdleWebSocketsAreClosedAndSupportersCannotTakeTheAgentsPlaces) {
  SignallingLimits limits;
  limits.supporterIdleTimeout = 300ms;
  limits.registerTimeout = 300ms;
  limits.maxSupporters = 3;
  limits.maxSupportersPerAddress = 2;
  start(options(), limits);

  // A supporter that never asks for a device, and an agent that never registers, are closed.
  auto idleSupporter = supporter();
  auto idleAgent = open(kAgentPath);
  EXPECT_TRUE(idleSupporter->waitClosed());
  EXPECT_TRUE(idleAgent->waitClosed());

  // A supporter waiting for the person's answer stays; once the request is refused, it has a few
  // seconds again.
  Agent a = registerAgent();
  pumpFor(400ms);  // longer than the registration time: a registered agent stays
  ASSERT_TRUE(a.client->isOpen());
  auto waiting = supporter();
  waiting->send({{"type", "connect"}, {"deviceId", a.deviceId}, {"code", a.code}, {"name", "E"}});
  const auto request = a.client->next("connection-request");
  ASSERT_TRUE(request.has_value());
  pumpFor(500ms);
  EXPECT_TRUE(waiting->isOpen());

  // Two supporters from this address at most: the third is turned away, an agent still gets in.
  auto second = supporter();
  auto third = std::make_unique<korventa::test::ServerTestClient>(server_->caCertificatePath(), url(kSupporterPath));
  EXPECT_TRUE(third->waitClosed());
  Agent b = registerAgent();
  EXPECT_FALSE(b.deviceId.isEmpty());

  a.client->send({{"type", "reject"}, {"sessionId", request->value("sessionId")}});
  ASSERT_TRUE(waiting->next("rejected").has_value());
  EXPECT_TRUE(waiting->waitClosed());
}

TEST_F(ServerUnderAttackTest, GuessingThatStaysUnderTheMinuteLimitsIsStoppedOverHoursAndRenewsTheCode) {
  SignallingLimits limits;
  limits.freeGuesses = 1000;  // no waits and no per-minute locks here
  limits.maxFailuresPerAddress = 1000;
  limits.maxSlowFailuresPerAddress = 7;
  limits.maxGuessesPerCode = 3;
  start(options(), limits);
  Agent a = registerAgent();
  auto s = supporter();
  auto guess = [&](const QString& deviceId, const QString& code) {
    return outcomeOf(answerTo(*s, {{"type", "connect"}, {"deviceId", deviceId}, {"code", code}, {"name", "E"}}));
  };
  const QString wrong = a.code == "000000" ? "000001" : "000000";

  // Three wrong codes against one code: the code is renewed, and the agent is told why.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(guess(a.deviceId, wrong), "invalid");
  const auto renewed = a.client->next("code");
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->value("reason").toString(), "guesses");
  EXPECT_NE(renewed->value("code").toString(), a.code);
  EXPECT_EQ(guess(a.deviceId, a.code), "invalid") << "the guessed-at code is gone";

  // Guesses spread over other devices count against the address: the seventh failure locks it.
  for (const char* other : {"100000001", "100000002", "100000003"}) EXPECT_EQ(guess(other, "123456"), "invalid");
  EXPECT_EQ(guess("100000004", "123456"), "locked");
  EXPECT_EQ(guess(a.deviceId, renewed->value("code").toString()), "locked");
  // The device itself is not locked.
  auto anna = supporterAs(verifiedIdentity());
  EXPECT_EQ(outcomeOf(answerTo(*anna, connectMessage(a, renewed->value("code").toString()))), "waiting");
}

TEST_F(ServerUnderAttackTest, FiftyWrongCodesFromOneAddressDoNotStopALoggedInSupporterWithTheRightCode) {
  struct Case {
    const char* name;
    SignallingLimits limits;
    const char* laterGuesses;  // what the guesser hears once its first few wrong codes are spent
  };
  SignallingLimits unlimited;  // every one of the fifty is checked against the device's code
  unlimited.freeGuesses = 1000;
  unlimited.maxFailuresPerAddress = 1000;
  unlimited.maxSlowFailuresPerAddress = 1000;
  unlimited.maxGuessesPerCode = 1000;
  const Case cases[] = {{"the defaults", SignallingLimits{}, "locked"}, {"no limit on the guesser", unlimited, "invalid"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(options(), c.limits);
    Agent a = registerAgent();
    auto guesser = supporter();
    const QString wrong = a.code == "000000" ? "000001" : "000000";
    std::vector<std::string> outcomes;
    for (int i = 0; i < 50; ++i) outcomes.push_back(outcomeOf(answerTo(*guesser, connectMessage(a, wrong))));
    EXPECT_EQ(outcomes.front(), "invalid");
    EXPECT_EQ(outcomes.back(), c.laterGuesses);
    EXPECT_FALSE(a.client->next("connection-request", 100ms).has_value());

    // Another logged-in supporter's own wrong codes hold back only that account.
    auto mallory = supporterAs(verifiedIdentity("mallory", "Mallory", "Beispiel GmbH"));
    for (int i = 0; i < 5; ++i) answerTo(*mallory, connectMessage(a, wrong));
    EXPECT_EQ(outcomeOf(answerTo(*mallory, connectMessage(a, wrong))), c.laterGuesses);

    auto anna = supporterAs(verifiedIdentity());
    EXPECT_EQ(outcomeOf(answerTo(*anna, connectMessage(a, a.code))), "waiting");
    const auto request = a.client->next("connection-request");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->value("verifiedName").toString(), "Anna Berger");
  }
}

// Opens a TLS connection with only `ciphers` offered, over TLS 1.2; the server's first answer to a GET
// of the console, or empty when the handshake fails.
QByteArray getWithCiphers(quint16 port, const QString& caPath, const QList<QSslCipher>& ciphers) {
  QSslSocket socket;
  QFile f(caPath);
  f.open(QIODevice::ReadOnly);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(QSslCertificate::fromData(f.readAll(), QSsl::Pem));
  tls.setProtocol(QSsl::TlsV1_2);
  tls.setCiphers(ciphers);
  socket.setSslConfiguration(tls);
  QByteArray response;
  bool over = false;
  QObject::connect(&socket, &QSslSocket::encrypted, [&] { socket.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); });
  QObject::connect(&socket, &QIODevice::readyRead, [&] { response += socket.readAll(); });
  QObject::connect(&socket, &QAbstractSocket::disconnected, [&] { over = true; });
  QObject::connect(&socket, &QAbstractSocket::errorOccurred, [&] { over = true; });
  socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
  waitUntil([&] { return over; }, 8000ms);
  return response;
}

TEST_F(ServerUnderAttackTest, TlsOffersOnlyAeadSuitesAndEveryAnswerCarriesTheBrowserPolicies) {
  start();
  const QString ca = server_->caCertificatePath();
  for (const char* name : {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256"}) {
    ASSERT_FALSE(QSslCipher(name).isNull()) << name;  // this OpenSSL could offer it
  }
  const QByteArray cbc = getWithCiphers(server_->port(), ca, {QSslCipher("ECDHE-ECDSA-AES128-SHA")});
  EXPECT_TRUE(cbc.isEmpty()) << cbc.left(80).toStdString();
  const QByteArray sha256 = getWithCiphers(server_->port(), ca, {QSslCipher("ECDHE-ECDSA-AES256-SHA384")});
  EXPECT_TRUE(sha256.isEmpty()) << sha256.left(80).toStdString();
  const QByteArray gcm = getWithCiphers(server_->port(), ca, {QSslCipher("ECDHE-ECDSA-AES128-GCM-SHA256")});
  EXPECT_TRUE(gcm.startsWith("HTTP/1.1 200")) << gcm.left(80).toStdString();
  EXPECT_TRUE(gcm.contains("\r\nStrict-Transport-Security: max-age=31536000\r\n"));
  EXPECT_TRUE(gcm.contains("\r\nPermissions-Policy: camera=()"));
}

// What an OpenSSL client offering `groups` (first with a key share) at `version` gets: the group, the
// number of certificates the server sent and whether they verified against the local CA.
struct Negotiated {
  std::string group;
  int certificates = 0;
  bool verified = false;
};
Negotiated handshakeWith(quint16 port, const QString& caFile, const char* groups, int version) {
  Negotiated out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set1_groups_list(ctx, groups);
  SSL_CTX_load_verify_locations(ctx, caFile.toLocal8Bit().constData(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL* ssl = SSL_new(ctx);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  // The server runs on this thread's event loop: the blocking handshake goes on a thread of its own.
  bool connected = false;
  std::atomic<bool> over{false};
  std::thread client([&] {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      SSL_set_fd(ssl, fd);
      connected = SSL_connect(ssl) == 1;
    }
    over = true;
  });
  EXPECT_TRUE(waitUntil([&] { return over.load(); }));
  client.join();
  if (connected) {
    out.group = OBJ_nid2sn(SSL_get_negotiated_group(ssl) & ~TLSEXT_nid_unknown);
    out.certificates = sk_X509_num(SSL_get_peer_cert_chain(ssl));
    out.verified = SSL_get_verify_result(ssl) == X509_V_OK;
  }
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

TEST_F(ServerUnderAttackTest, KeyExchangeOnX25519OrP256WithOnlyTheServersOwnCertificate) {
  start();
  const QString ca = server_->caCertificatePath();
  // TLS 1.2 takes the server's order: X25519 even from a client that lists P-384 first (the TLS library's
  // own order, or a system configuration like this machine's, would make it P-384).
  const Negotiated tls12 = handshakeWith(server_->port(), ca, "P-384:X25519:P-256", TLS1_2_VERSION);
  EXPECT_EQ(tls12.group, "X25519");
  // TLS 1.3 takes the key share the client sent when the server accepts its group: no second round trip.
  const Negotiated tls13 = handshakeWith(server_->port(), ca, "X25519:P-256", TLS1_3_VERSION);
  EXPECT_EQ(tls13.group, "X25519");
  const Negotiated p256 = handshakeWith(server_->port(), ca, "P-256", TLS1_3_VERSION);
  EXPECT_EQ(p256.group, "prime256v1");
  // The local authority's clients hold its certificate: only the server's own is sent, and it verifies.
  for (const Negotiated& n : {tls12, tls13, p256}) {
    EXPECT_EQ(n.certificates, 1);
    EXPECT_TRUE(n.verified);
  }
}

TEST_F(ServerUnderAttackTest, PagesFromOtherOriginsCannotOpenEitherWebSocket) {
  ServerOptions o = options();
  o.allowedOrigins = {"https://console.example.com"};
  start(o);
  const QString own = QStringLiteral("https://127.0.0.1:%1").arg(server_->port());
  struct Case {
    const char* path;
    QString origin;
    bool opens;
  };
  const Case cases[] = {
      {kAgentPath, QString(), true},
      {kAgentPath, own, true},
      {kAgentPath, "https://evil.example", false},
      {kAgentPath, "https://console.example.com", false},
      {kAgentPath, "null", false},
      {kSupporterPath, QString(), true},
      {kSupporterPath, own, true},
      {kSupporterPath, "https://console.example.com", true},
      {kSupporterPath, "https://evil.example", false},
      {kSupporterPath, "null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.origin.toStdString());
    korventa::test::ServerTestClient client(server_->caCertificatePath(), url(c.path), c.origin);
    EXPECT_EQ(client.waitOpen(), c.opens);
  }
}

}  // namespace
