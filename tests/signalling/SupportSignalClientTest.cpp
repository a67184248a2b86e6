// SupportSignalClient against a real QWebSocketServer in secure mode on 127.0.0.1.
#include "settings/SupportSettings.h"
#include "signalling/SupportSignalClient.h"
#include "signalling/CertificateHostCheck.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/LoopbackSignalServer.h"
#include "tests/support/TestCertificates.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

namespace korventa {
namespace {

using namespace std::chrono_literals;
using test::LoopbackSignalServer;
using test::pumpFor;
using test::TestCertificates;
using test::waitUntil;

// Runs the signalling client against a real TLS WebSocket server on the loopback address and
// compares what each side receives. The fixture gives each test its own server, settings directory
// and client; the client's slots add short texts such as "code(123456)" to one list, so the number
// and order of callbacks can be compared as strings. Network events need the Qt event loop, so
// tests use waitUntil for what must happen and pumpFor to show that nothing more follows.
// QJsonObject keeps its keys sorted, which makes the compact texts predictable.
QString json(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }
QString json(const QJsonArray& a) { return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact)); }
// Text that is no JSON object gives an empty object, so a bad message ends in a failed comparison
// and not in a crash.
QJsonObject parse(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

// A new fixture object is made for each test, so the settings file and the recorded calls start
// empty. The two certificate sets are static and shared by the whole suite.
class SignalClientTest : public ::testing::Test {
 protected:
  // Runs once, before the first fixture exists, which is why the pointers are static. `strangers_`
  // is a set that clients from makeClient are not told to trust; release() hands its ownership to
  // the raw pointer.
  static void SetUpTestSuite() {
    certificates_ = new TestCertificates();
    strangers_ = TestCertificates::untrusted().release();
  }
  // Frees both sets after the last test, when no fixture and no server that was given them is
  // left.
  static void TearDownTestSuite() {
    delete certificates_;
    delete strangers_;
  }

  // The server has to listen before its URL is taken for the client. The client is not connected
  // yet, so a test can still replace slots or set a timeout. A failed ASSERT here keeps the test
  // body from running.
  void SetUp() override {
    ASSERT_TRUE(certificates_->ok());
    ASSERT_TRUE(dir_.isValid());
    server_ = std::make_unique<LoopbackSignalServer>(*certificates_);
    ASSERT_TRUE(server_->listen());
    client_ = makeClient(server_->url());
  }

  // The same path for each client in a test, so a later client finds what an earlier one stored.
  QString settingsPath() const { return dir_.filePath(QStringLiteral("korventa/support.conf")); }

  // Each client gets a settings object of its own on the shared file. The slots capture `this`, so
  // a client must not be used beyond its fixture. With recordSlots false they stay empty, which
  // shows that the client also works without an owner listening. No URL is a valid argument too.
  std::unique_ptr<SupportSignalClient> makeClient(std::optional<QUrl> url, bool recordSlots = true) {
    auto client = std::make_unique<SupportSignalClient>(
        url, std::make_shared<SupportSettings>(settingsPath()), certificates_->caCertificates());
    // A fixed name, so that the text of "register" does not depend on the machine.
    client->setComputerNameSource([] { return QStringLiteral("Testrechner"); });
    if (!recordSlots) return client;
    // The texts written by the slots are the format that `count` and the expected lists rely on;
    // changing one means changing the tables too.
    client->onState = [this](bool up) { calls_ << QStringLiteral("state(%1)").arg(up ? "true" : "false"); };
    client->onRegistered = [this](const QString& d, const QString& c) {
      calls_ << QStringLiteral("registered(%1,%2)").arg(d, c);
    };
    client->onCode = [this](const QString& c, bool afterGuesses) {
      calls_ << (afterGuesses ? QStringLiteral("code(%1,guesses)") : QStringLiteral("code(%1)")).arg(c);
    };
    client->onConnectionRequest = [this](const QString& s, const Requester& r) {
      // The organisation appears only for a verified requester, so a row without "verified:" also
      // proves that the name was not taken as checked.
      calls_ << (r.verified ? QStringLiteral("request(%1,%2,verified:%3)").arg(s, r.name, r.organisation)
                            : QStringLiteral("request(%1,%2)").arg(s, r.name));
    };
    client->onSessionStart = [this](const QString& s, const QString& r, const QJsonArray& ice) {
      calls_ << QStringLiteral("start(%1,%2,%3)").arg(s, r, json(ice));
    };
    client->onSignal = [this](const QString& s, const QJsonObject& d) {
      calls_ << QStringLiteral("signal(%1,%2)").arg(s, json(d));
    };
    client->onSessionEnd = [this](const QString& s, const QString& r) {
      calls_ << QStringLiteral("end(%1,%2)").arg(s, r);
    };
    return client;
  }

  // Opens the file anew on each call, so it sees what has been stored and not a value held by the
  // client.
  std::optional<QString> storedDeviceId() const { return SupportSettings(settingsPath()).deviceId(); }

  // The first message the server gets is "register", so one received message means that the
  // connection is open and the client has announced itself. It does not wait for a "registered"
  // answer; tests that need one send it themselves.
  bool connectAndRegister() {
    client_->connect();
    return waitUntil([&] { return server_->received().size() >= 1; });
  }

  // Counts entries equal to the whole text, so "code(1)" does not match "code(12)".
  int count(const QString& call) const { return static_cast<int>(calls_.count(call)); }

  static TestCertificates* certificates_;
  static TestCertificates* strangers_;
  QTemporaryDir dir_;
  std::unique_ptr<LoopbackSignalServer> server_;
  // Declared after the server and so destroyed before it: the server is still there while the
  // client goes away.
  std::unique_ptr<SupportSignalClient> client_;
  QStringList calls_;
};

TestCertificates* SignalClientTest::certificates_ = nullptr;
TestCertificates* SignalClientTest::strangers_ = nullptr;

// Goes through two connections of one client: the first starts with an empty settings file, the
// second must send back what the first answer stored.
TEST_F(SignalClientTest, RegistersAfterEachUpReportWithTheStoredDeviceId) {
  // Anything sent from inside the up report reaches the server before "register".
  client_->onState = [this](bool up) {
    // This slot replaces the recording one from makeClient, so it has to note the state itself;
    // later counts depend on it.
    calls_ << QStringLiteral("state(%1)").arg(up ? "true" : "false");
    if (up) client_->accept(QStringLiteral("probe"));
  };
  client_->connect();
  ASSERT_TRUE(waitUntil([&] { return server_->received().size() >= 2; }));
  EXPECT_EQ(server_->requestPath(), QStringLiteral("/korventa-support/ws"));
  // The probe is sent from inside the up report and arrives first, at index 0. "register" follows
  // at index 1, so the client sends it after the slot has returned.
  EXPECT_EQ(server_->received().at(0), QStringLiteral(R"({"sessionId":"probe","type":"accept"})"));
  // First run: nothing stored, so "register" carries the name and an empty secret (this agent keeps one).
  EXPECT_EQ(server_->received().at(1), QStringLiteral(R"({"deviceSecret":"","name":"Testrechner","type":"register"})"));

  // The answer brings both an ID and a secret, and both must be in the file by the time they are
  // checked below.
  server_->sendJson({{"type", "registered"}, {"deviceId", "111 222 333"}, {"code", "4711"}, {"deviceSecret", "S-1"}});
  ASSERT_TRUE(waitUntil([&] { return count(QStringLiteral("registered(111 222 333,4711)")) == 1; }));
  EXPECT_EQ(storedDeviceId(), std::optional<QString>(QStringLiteral("111 222 333")));
  EXPECT_EQ(SupportSettings(settingsPath()).deviceSecret(), std::optional<QString>(QStringLiteral("S-1")));

  // The server drops the connection: the failed receive and the close each report down.
  server_->closeClient();
  // Waits for the second report and then keeps the loop running, because a third one would come
  // late and be missed by an immediate check.
  ASSERT_TRUE(waitUntil([&] { return count(QStringLiteral("state(false)")) == 2; }));
  pumpFor(200ms);
  EXPECT_EQ(count(QStringLiteral("state(false)")), 2);

  // Cleared so that the indexes start again at 0 for the second connection: the probe first, then
  // "register".
  server_->clearReceived();
  client_->connect();
  ASSERT_TRUE(waitUntil([&] { return server_->received().size() >= 2; }));
  // Compared as objects, so the order of keys does not matter, but an extra or missing key does.
  EXPECT_EQ(parse(server_->received().at(1)), (QJsonObject{{"type", "register"},
                                                           {"name", "Testrechner"},
                                                           {"deviceId", "111 222 333"},
                                                           {"deviceSecret", "S-1"}}));

  // The server's value wins over the one that was sent; a new ID without a secret leaves no old one.
  server_->sendJson({{"type", "registered"}, {"deviceId", "999 888 777"}, {"code", "0815"}});
  ASSERT_TRUE(waitUntil([&] { return count(QStringLiteral("registered(999 888 777,0815)")) == 1; }));
  EXPECT_EQ(storedDeviceId(), std::optional<QString>(QStringLiteral("999 888 777")));
  // S-1 belonged to the old ID. Were it kept, the next "register" would send 999 888 777 with a
  // secret that was given for 111 222 333.
  EXPECT_FALSE(SupportSettings(settingsPath()).deviceSecret().has_value());

  pumpFor(100ms);
  int registers = 0;
  // Covers the second connection, since the record was cleared before it. A second "register" on
  // the same connection would make the sum 2.
  for (const QJsonObject& m : server_->receivedJson()) registers += m.value("type") == "register";
  EXPECT_EQ(registers, 1);  // one per open
  EXPECT_EQ(count(QStringLiteral("state(true)")), 2);
}

TEST_F(SignalClientTest, StoredDeviceIdSurvivesANewClientOnTheSameFile) {
  // No slots installed: "registered" is still stored.
  client_ = makeClient(server_->url(), /*recordSlots=*/false);
  // With no slots to record anything, the settings file is the one place where the effect can be
  // seen.
  client_->connect();
  ASSERT_TRUE(waitUntil([&] { return server_->received().size() == 1; }));
  server_->sendJson({{"type", "registered"}, {"deviceId", "kept-id"}, {"code", "1"}});
  ASSERT_TRUE(waitUntil([&] { return storedDeviceId() == std::optional<QString>(QStringLiteral("kept-id")); }));

  // The old client goes before the record is cleared, so the single message awaited below comes
  // from the new one.
  client_.reset();
  server_->clearReceived();
  client_ = makeClient(server_->url());
  client_->connect();
  ASSERT_TRUE(waitUntil([&] { return server_->received().size() == 1; }));
  EXPECT_EQ(parse(server_->received().at(0)).value("deviceId").toString(), QStringLiteral("kept-id"));
}

TEST_F(SignalClientTest, ReadsEachInboundMessageByTheProtocolTable) {
  // `expected` holds the calls a message must cause, empty when it is to be ignored. `binary`
  // comes last with a default, so that ordinary rows can leave it out.
  struct Row {
    const char* what;
    QByteArray text;  // sent as a text message, or as a binary one when `binary` is set
    QStringList expected;
    bool binary = false;
  };
  // Written in compact form with sorted keys (credential, urls, username), because the slot turns
  // the parsed array back into text and the two strings must be equal.
  const QString iceList = QStringLiteral(R"([{"urls":["stun:127.0.0.1:3478"]},{"credential":"c","urls":"turn:x","username":"u"}])");
  // Two kinds of message are told apart. "registered" and "code" are dropped when a needed key is
  // missing or no string: a code of 42 gives no call. Requests and session messages still arrive,
  // with "" or {} for what is missing or of the wrong type; a missing role becomes "answerer". One
  // entry that is no object empties the whole list of ICE servers. Type names must match in case.
  const Row rows[] = {
      {"registered", R"({"type":"registered","deviceId":"D1","code":"C1","extra":1})", {"registered(D1,C1)"}},
      {"registered without code", R"({"type":"registered","deviceId":"D2"})", {}},
      {"registered with a number as code", R"({"type":"registered","deviceId":"D2","code":42})", {}},
      {"registered with null deviceId", R"({"type":"registered","deviceId":null,"code":"C"})", {}},
      {"code", R"({"type":"code","code":"123456"})", {"code(123456)"}},
      {"code renewed after guesses", R"({"type":"code","code":"654321","reason":"guesses"})",
       {"code(654321,guesses)"}},
      {"code with another reason", R"({"type":"code","code":"654322","reason":"other"})", {"code(654322)"}},
      {"code missing", R"({"type":"code"})", {}},
      {"code as number", R"({"type":"code","code":123456})", {}},
      {"connection-request", R"({"type":"connection-request","sessionId":"s1","supporter":"Max"})",
       {"request(s1,Max)"}},
      {"connection-request from a checked account",
       R"({"type":"connection-request","sessionId":"s1","supporter":"Max","verified":true,"verifiedName":"Anna Berger","verifiedOrganisation":"Beispiel GmbH"})",
       {"request(s1,Anna Berger,verified:Beispiel GmbH)"}},
      {"connection-request without supporter", R"({"type":"connection-request","sessionId":"s1"})",
       {"request(s1,)"}},
      {"connection-request without sessionId", R"({"type":"connection-request","supporter":"Max"})",
       {"request(,Max)"}},
      {"connection-request with wrong types", R"({"type":"connection-request","sessionId":7,"supporter":[]})",
       {"request(,)"}},
      {"session-start", QByteArray(R"({"type":"session-start","sessionId":"s1","role":"offerer","iceServers":)") +
                            iceList.toUtf8() + "}",
       {QStringLiteral("start(s1,offerer,%1)").arg(iceList)}},
      {"session-start without role and iceServers", R"({"type":"session-start","sessionId":"s1"})",
       {"start(s1,answerer,[])"}},
      {"session-start with null role", R"({"type":"session-start","sessionId":"s1","role":null})",
       {"start(s1,answerer,[])"}},
      {"session-start with a string among the entries",
       R"({"type":"session-start","sessionId":"s1","iceServers":[{"urls":"stun:a"},"stun:b"]})",
       {"start(s1,answerer,[])"}},
      {"session-start with an object as iceServers",
       R"({"type":"session-start","iceServers":{"urls":"stun:a"}})", {"start(,answerer,[])"}},
      {"signal", R"({"type":"signal","sessionId":"s1","data":{"sdp":{"type":"offer","sdp":"v=0"}}})",
       {R"(signal(s1,{"sdp":{"sdp":"v=0","type":"offer"}}))"}},
      {"signal without data", R"({"type":"signal","sessionId":"s1"})", {"signal(s1,{})"}},
      {"signal with a string as data", R"({"type":"signal","sessionId":"s1","data":"x"})", {"signal(s1,{})"}},
      {"signal with an array as data", R"({"type":"signal","data":[1]})", {"signal(,{})"}},
      {"session-end", R"({"type":"session-end","sessionId":"s1","reason":"Supporter hat beendet"})",
       {"end(s1,Supporter hat beendet)"}},
      {"session-end without keys", R"({"type":"session-end"})", {"end(,)"}},
      {"a JSON array", R"([{"type":"code","code":"1"}])", {}},
      {"a JSON string", R"("code")", {}},
      {"not JSON", "type=code", {}},
      {"empty text", "", {}},
      {"type in other case", R"({"type":"Registered","deviceId":"D3","code":"C"})", {}},
      {"type missing", R"({"code":"1"})", {}},
      {"type not a string", R"({"type":1,"code":"1"})", {}},
      {"unknown type", R"({"type":"hello","code":"1"})", {}},
      {"binary message", R"({"type":"code","code":"binary"})", {}, /*binary=*/true},
  };

  ASSERT_TRUE(connectAndRegister());
  // Counts up through the rows, so that the marker of one row can never be taken for that of
  // another.
  int sentinel = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Read before the message goes out, so that a row that must not store anything can be compared
    // with the state just before it.
    const std::optional<QString> storedBefore = storedDeviceId();
    calls_.clear();
    if (row.binary) {
      server_->sendBinary(row.text);
    } else {
      server_->sendText(QString::fromUtf8(row.text));
    }
    // Messages are handled in order: once the next text message has been handled, the row is done, and
    // the connection kept reading.
    const QString marker = QStringLiteral("sentinel-%1").arg(++sentinel);
    server_->sendJson({{"type", "code"}, {"code", marker}});
    ASSERT_TRUE(waitUntil([&] { return calls_.contains(QStringLiteral("code(%1)").arg(marker)); }));
    // Takes the marker out again; what is left are the calls of the row itself, and the whole list
    // is compared so that an extra call fails too.
    calls_.removeAll(QStringLiteral("code(%1)").arg(marker));
    EXPECT_EQ(calls_, row.expected);
    // One row expects a "registered" call, the one with D1, so the ID can be written out here. For
    // the others the stored ID must not move: the incomplete messages with D2 leave D1 in place.
    if (row.expected.size() == 1 && row.expected.front().startsWith(QStringLiteral("registered("))) {
      EXPECT_EQ(storedDeviceId(), std::optional<QString>(QStringLiteral("D1")));
    } else {
      EXPECT_EQ(storedDeviceId(), storedBefore);
    }
  }
  // None of the bad messages made the client give up its connection.
  EXPECT_EQ(server_->openClients(), 1);
}

TEST_F(SignalClientTest, SendsEachMessageAsCompactJson) {
  ASSERT_TRUE(connectAndRegister());
  // `send` is a function and not a ready result, because it must run after the record of the
  // server has been cleared.
  struct Row {
    const char* what;
    std::function<void()> send;
    QString text;
  };
  // Nested objects, to show that the payload goes into "data" as it is and with its numbers still
  // numbers.
  const QJsonObject payload{{"candidate", QJsonObject{{"candidate", "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"},
                                                      {"sdpMLineIndex", 0},
                                                      {"sdpMid", "0"}}}};
  const Row rows[] = {
      {"accept", [&] { client_->accept(QStringLiteral("s-1")); }, R"({"sessionId":"s-1","type":"accept"})"},
      {"reject", [&] { client_->reject(QStringLiteral("s-2")); }, R"({"sessionId":"s-2","type":"reject"})"},
      {"hangup", [&] { client_->hangup(QStringLiteral("s-3")); }, R"({"sessionId":"s-3","type":"hangup"})"},
      {"signal", [&] { client_->signal(QStringLiteral("s-4"), payload); },
       R"({"data":{"candidate":{"candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0"}},"sessionId":"s-4","type":"signal"})"},
      {"non-ASCII", [&] { client_->hangup(QStringLiteral("Sitzung ä…—")); },
       QStringLiteral(R"({"sessionId":"Sitzung ä…—","type":"hangup"})")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Removes "register" and the message of the row before, so the list must then hold exactly one
    // text.
    server_->clearReceived();
    row.send();
    ASSERT_TRUE(waitUntil([&] { return !server_->received().isEmpty(); }));
    EXPECT_EQ(server_->received(), QStringList{row.text});
  }
}

TEST_F(SignalClientTest, SignalFromAnotherThreadArrivesInOrder) {
  ASSERT_TRUE(connectAndRegister());
  // Takes "register" out of the record, so that the 50 signals are all that is counted.
  server_->clearReceived();
  constexpr int kCount = 50;
  // Sends from a thread that is not the one running the event loop, while the main thread keeps
  // that loop turning in waitUntil.
  std::thread worker([&] {
    for (int i = 0; i < kCount; ++i) client_->signal(QStringLiteral("s"), QJsonObject{{"n", i}});
  });
  ASSERT_TRUE(waitUntil([&] { return server_->received().size() >= kCount; }));
  worker.join();
  const QList<QJsonObject> got = server_->receivedJson();
  // The size is fixed by an ASSERT because the loop below uses indexes up to 49.
  ASSERT_EQ(got.size(), kCount);
  // Signal number i carries n = i, so a lost, doubled or swapped one shows up at the first place
  // where the two differ.
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i].value("data").toObject().value("n").toInt(), i);
}

TEST_F(SignalClientTest, ConnectionThatNeverOpensIsReportedDownOnce) {
  // `prepare` runs when its row is reached and not when the table is built: the first one stops
  // the shared server, and each gives the URL for its own way of failing.
  struct Row {
    const char* what;
    std::function<std::optional<QUrl>()> prepare;  // the URL to connect to
  };
  // The system completes the TCP connection, but nobody answers the TLS handshake, so no error
  // arrives and just the open timeout can end the attempt.
  QTcpServer silent;  // accepts TCP and never answers
  // Uses the other certificate set, which is not among those makeClient passes to the client.
  LoopbackSignalServer stranger(*strangers_);
  const Row rows[] = {
      {"refused", [&] {
         // Taken before stop(), so that it names a port on which nothing listens any more.
         const QUrl url = server_->url();
         server_->stop();
         return std::optional<QUrl>(url);
       }},
      {"never answers", [&] {
         // EXPECT, because an ASSERT returns without a value and cannot be used in a function that
         // returns one.
         EXPECT_TRUE(silent.listen(QHostAddress::LocalHost));
         return std::optional<QUrl>(QUrl(QStringLiteral("wss://127.0.0.1:%1/korventa-support/ws").arg(silent.serverPort())));
       }},
      {"untrusted certificate", [&] {
         EXPECT_TRUE(stranger.listen());
         return std::optional<QUrl>(stranger.url());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    calls_.clear();
    const std::optional<QUrl> url = row.prepare();
    // Replaces the client of the row before, so its slots add no more calls to this row.
    client_ = makeClient(url);
    // Must be set before connect(). Without a short value the silent server would hold up the test
    // for as long as the client's own timeout lasts.
    client_->setOpenTimeout(300ms);  // only the silent server needs it
    client_->connect();
    ASSERT_TRUE(waitUntil([&] { return count(QStringLiteral("state(false)")) >= 1; }));
    // Failures can be reported by more than one event, so the loop runs on for a moment to show
    // that there is one report and no second.
    pumpFor(200ms);
    EXPECT_EQ(calls_, QStringList{QStringLiteral("state(false)")});
  }
  // "register" carries the device secret, so it must not go out before the certificate has been
  // accepted.
  EXPECT_TRUE(stranger.received().isEmpty());
  EXPECT_EQ(stranger.openClients(), 0);
}

TEST_F(SignalClientTest, WithoutEndpointConnectDoesNothing) {
  // No URL stands for a host setting from which no endpoint could be built.
  client_ = makeClient(std::nullopt);
  client_->connect();
  // A send without a connection must do no harm and cause no call. The fixture's server is still
  // listening, so the zero below shows that the client did not try.
  client_->accept(QStringLiteral("s"));
  pumpFor(100ms);
  EXPECT_TRUE(calls_.isEmpty());
  EXPECT_EQ(server_->connectionCount(), 0);
}

TEST_F(SignalClientTest, AMessageOverTheLimitClosesTheConnectionWithALogLine) {
  ASSERT_TRUE(connectAndRegister());
  // Just under the limit: read as usual.
  const QString padding(60 * 1024, u'x');
  // The padding has 60 * 1024 = 61440 characters of one byte each. With the other keys the message
  // stays below 64 KiB, which is 65536 bytes.
  server_->sendJson({{"type", "code"}, {"code", "below"}, {"padding", padding}});
  ASSERT_TRUE(waitUntil([&] { return count(QStringLiteral("code(below)")) == 1; }));
  test::LogRecorder log;
  // 70 * 1024 = 71680 bytes of padding alone are above the limit, so the message must not reach
  // the code slot and the connection goes down.
  server_->sendJson({{"type", "code"}, {"code", "above"}, {"padding", QString(70 * 1024, u'x')}});
  ASSERT_TRUE(waitUntil([&] { return count(QStringLiteral("state(false)")) >= 1; }));
  EXPECT_EQ(count(QStringLiteral("code(above)")), 0);
  // The down report does not tell why, so the log line is what lets someone find the reason.
  EXPECT_TRUE(log.saw(QStringLiteral("over 64 KiB"))) << log.lines().join('\n').toStdString();
}

TEST_F(SignalClientTest, TheServersCertificateMustNameTheHostInItsAlternativeNames) {
  // `logged` is a part of the expected log line and is looked at just for refused certificates, so
  // it stays empty in the accepted case.
  struct Case {
    const char* what;
    QString subjectAltName;
    QString commonName;
    bool accepted;
    QString logged;
  };
  const Case cases[] = {
      {"the host only in the common name, other hosts in the alternative names",
       QStringLiteral("DNS:example.com,IP:127.0.0.9"), QStringLiteral("127.0.0.1"), false,
       QStringLiteral("do not include 127.0.0.1")},
      {"no alternative names", QString(), QStringLiteral("127.0.0.1"), false,
       QStringLiteral("names no host in its subject alternative names")},
      {"the host in the alternative names", QStringLiteral("IP:127.0.0.1"), QStringLiteral("other.example"), true,
       QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case makes its own certificates and trusts their authority, so that the names alone
    // decide and not the chain.
    TestCertificates certificates(c.subjectAltName, c.commonName);
    ASSERT_TRUE(certificates.ok());
    LoopbackSignalServer server(certificates);
    ASSERT_TRUE(server.listen());
    calls_.clear();
    // Built by hand, because makeClient would pass the authorities of the suite and each case
    // would then fail for lack of trust.
    auto client = std::make_unique<SupportSignalClient>(
        server.url(), std::make_shared<SupportSettings>(settingsPath()), certificates.caCertificates());
    client->onState = [this](bool up) { calls_ << QStringLiteral("state(%1)").arg(up ? "true" : "false"); };
    test::LogRecorder log;
    client->connect();
    if (c.accepted) {
      // A received message means that "register" has come through, which happens after the up
      // report, so the count below is already final for this connection.
      EXPECT_TRUE(waitUntil([&] { return !server.received().isEmpty(); }));
      EXPECT_EQ(count(QStringLiteral("state(true)")), 1);
    } else {
      ASSERT_TRUE(waitUntil([&] { return count(QStringLiteral("state(false)")) >= 1; }));
      EXPECT_EQ(count(QStringLiteral("state(true)")), 0);
      // The client hangs up before sending anything, so a server with the wrong name never sees
      // the device ID or secret.
      EXPECT_TRUE(server.received().isEmpty());
      EXPECT_TRUE(log.saw(c.logged)) << log.lines().join('\n').toStdString();
    }
  }
}

TEST(CertificateHostCheck, DnsNamesWithWildcardsAndAddresses) {
  // One wildcard, one name in mixed case and one IPv6 address; "IP:::1" is the prefix "IP:"
  // followed by "::1".
  TestCertificates certificates(QStringLiteral("DNS:*.example.com,DNS:Support.Example.org,IP:::1"));
  ASSERT_TRUE(certificates.ok());
  const QSslCertificate certificate = certificates.certificate();
  struct Case {
    const char* host;
    CertificateHostMatch expected;
  };
  const Case cases[] = {
      {"a.example.com", CertificateHostMatch::matches},
      {"A.EXAMPLE.COM", CertificateHostMatch::matches},
      {"example.com", CertificateHostMatch::otherHost},
      {"a.b.example.com", CertificateHostMatch::otherHost},
      {"support.example.org", CertificateHostMatch::matches},
      {"example.org", CertificateHostMatch::otherHost},
      {"::1", CertificateHostMatch::matches},
      {"127.0.0.1", CertificateHostMatch::otherHost},
      {"localhost", CertificateHostMatch::otherHost},  // the common name does not count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(certificateNamesHost(certificate, QString::fromLatin1(c.host)), c.expected) << c.host;
  }
  // A certificate without alternative names gets a result of its own and not `otherHost`, so a
  // caller can report the two differently.
  EXPECT_EQ(certificateNamesHost(TestCertificates(QString()).certificate(), QStringLiteral("localhost")),
            CertificateHostMatch::noAlternativeNames);
}

TEST_F(SignalClientTest, ReplacedConnectionIsClosedAndItsEventsIgnored) {
  ASSERT_TRUE(connectAndRegister());
  // A second connect() while the first connection is still open: the client has to replace it
  // without being told to close it first.
  client_->connect();
  // Both up reports are awaited before the server is asked how many connections are left; asked
  // too early, one open client could be the first one alone.
  ASSERT_TRUE(waitUntil([&] { return server_->connectionCount() == 2 && count(QStringLiteral("state(true)")) == 2; }));
  // The first connection is gone at the server, and its close did not reach the client's owner.
  ASSERT_TRUE(waitUntil([&] { return server_->openClients() == 1; }));
  pumpFor(200ms);
  // Two reports of up and none of down. Had the old connection's close come through, the owner
  // would take the new, working connection for lost.
  EXPECT_EQ(calls_, (QStringList{QStringLiteral("state(true)"), QStringLiteral("state(true)")}));

  // Sends go out on the current connection.
  server_->clearReceived();
  // Shows that the late close of the old connection did not also clear the new one inside the
  // client.
  client_->hangup(QStringLiteral("s"));
  ASSERT_TRUE(waitUntil([&] { return server_->received().size() == 1; }));
}

}  // namespace
}  // namespace korventa
