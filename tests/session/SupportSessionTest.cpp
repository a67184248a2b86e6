// SupportSession wired to a real SupportSignalClient and a TLS WebSocket server on 127.0.0.1, with fakes
// for the platform and the screen-sharing peer.
#include "chat/SessionChat.h"
#include "consent/PersonAllowances.h"
#include "history/SessionHistory.h"
#include "settings/SupportSettings.h"
#include "session/SupportSession.h"
#include "signalling/SupportSignalClient.h"
#include "tests/session/SessionFakes.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LoopbackSignalServer.h"
#include "tests/support/RecordingInputEventPoster.h"
#include "tests/support/TestCertificates.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

// Readable failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace korventa {

// The table is indexed by the enum's number without a check, so its order must follow the
// enumerators of SupportSession::Phase. A new phase needs its name here at the same position;
// otherwise the index would run past the four strings.
inline void PrintTo(SupportSession::Phase phase, std::ostream* os) {
  const char* names[] = {"connecting", "ready", "incoming", "connected"};
  *os << names[static_cast<int>(phase)];
}

namespace {

using namespace std::chrono_literals;
using Phase = SupportSession::Phase;
using test::FakeAttention;
using test::FakePermissions;
using test::FakeScreenSharing;
using test::LoopbackSignalServer;
using test::pumpFor;
using test::TestCertificates;
using test::waitUntil;

// The status line's code and its detail, as the session reports them.
struct Status {
  // Code and detail are compared together by the defaulted operator==. A test that expects kReady
  // therefore also demands an empty detail, so text left over from an earlier status, such as an
  // end reason, makes the comparison fail.
  SessionStatus code;
  QString detail;
  bool operator==(const Status&) const = default;
};
// googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Status. A failed comparison then prints the status name with the detail in brackets instead of
// raw bytes.
void PrintTo(const Status& status, std::ostream* out) {
  *out << sessionStatusName(status.code).toStdString() << '(' << status.detail.toStdString() << ')';
}
Status statusOf(const SupportSession& session) { return {session.status(), session.statusDetail()}; }
// For a remote session that had actually started. A request that ends before its start is expected
// as endedByServer() instead, or as SessionStatus::requestEnded when the server gives no reason.
Status ended(const QString& reason) { return {SessionStatus::ended, reason}; }
Status endedByServer(const QString& reason) { return {SessionStatus::requestEndedByServer, reason}; }

// These expectations carry an empty detail. Statuses that come with text, such as the host while
// connecting or the reason of an end, are built where they are needed.
const Status kReady{SessionStatus::ready, {}};
const Status kMissing{SessionStatus::permissionsMissing, {}};
const Status kRegistering{SessionStatus::registering, {}};
const Status kServerLost{SessionStatus::serverLost, {}};
const Status kEstablishing{SessionStatus::establishing, {}};
const Status kConnected{SessionStatus::supporterConnected, {}};
const Status kHungUp{SessionStatus::hungUp, {}};
const Status kPeerLost{SessionStatus::peerLost, {}};
const Status kIncoming{SessionStatus::incomingRequest, {}};

// QJsonObject keeps its keys sorted, so the text does not depend on the order in which a test
// lists them. {"type": "accept", "sessionId": "s1"} becomes {"sessionId":"s1","type":"accept"},
// which can be compared directly with the text the server received.
QString compact(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }
// The result holds a value even for "", which keeps an empty session ID apart from no session ID
// ({} in the tables). The row for a request without a session ID depends on that difference.
std::optional<QString> id(const char* s) { return QString::fromUtf8(s); }

// Records what the session tells it; takes the messages of one kind.
class RecordingExtension : public SessionExtension {
 public:
  explicit RecordingExtension(QString kind) : kind_(std::move(kind)) {}
  void begin(SendToSupporter sendToSupporter) override {
    calls << QStringLiteral("begin");
    // The function is kept beyond end(), so a test can call it after the session is over and see
    // that nothing reaches the old peer. The next begin() replaces it.
    send = std::move(sendToSupporter);
  }
  void channelOpened() override { calls << QStringLiteral("open"); }
  // A message of another kind is refused with false and leaves no trace in `calls`. A test can
  // thus read from the list which messages this extension took.
  bool handle(const QJsonObject& message) override {
    if (message.value(QStringLiteral("kind")).toString() != kind_) return false;
    // The field "n" is just a tag the tests put into a message to recognise it: {"kind":
    // "display", "n": "1"} is recorded as "handle 1" by the extension for "display".
    calls << QStringLiteral("handle ") + message.value(QStringLiteral("n")).toString();
    return true;
  }
  void end() override { calls << QStringLiteral("end"); }

  QStringList calls;
  SendToSupporter send;

 private:
  QString kind_;
};

// What a peer sent to the supporter of one kind.
QList<QJsonObject> sentOfKind(const FakeScreenSharing& peer, const char* kind) {
  // The matches keep the order in which they were sent, so last() on the result is the newest.
  // Filtering by kind matters because the session sends messages of its own, such as "allowed" and
  // "notice", over the same peer.
  QList<QJsonObject> sent;
  for (const QJsonObject& m : peer.sentToSupporter) {
    if (m.value(QStringLiteral("kind")).toString() == QLatin1String(kind)) sent << m;
  }
  return sent;
}

// Fixture with three lifetimes: the certificates are made once for the suite, the server once per
// test, and the session whenever a test calls makeSession(). A test first sets the members that
// configure a session, then calls makeSession(), then moves it on with connect(), registered(),
// request() and startSession(). One test may make several sessions in turn, and they share the
// server.
class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() { delete certificates_; }

  void SetUp() override {
    // A fatal failure in SetUp() makes googletest skip the test body, so no test runs without
    // certificates or a listening server. The server must listen before makeSession(), which takes
    // the host from it.
    ASSERT_TRUE(certificates_->ok());
    server_ = std::make_unique<LoopbackSignalServer>(*certificates_);
    ASSERT_TRUE(server_->listen());
  }

  // A new session on a new settings file pointing at the loopback server (or at `host`).
  void makeSession(std::chrono::milliseconds reconnectDelay = SupportSession::reconnectDelay,
                   std::optional<QString> host = std::nullopt) {
    // The old session goes first, because replacing dir_ below deletes the directory with the
    // settings and history files that session was given. Clearing peers_ makes index 0 mean the
    // first peer of the new session.
    session_.reset();
    peers_.clear();
    // A new directory means no device ID, setting or history entry is carried over from the
    // previous session. The first registration in the state table relies on this: it carries no
    // deviceId.
    dir_ = std::make_unique<QTemporaryDir>();
    settingsPath_ = dir_->filePath(QStringLiteral("korventa/support.conf"));
    // The value is written before SupportSettings is made on the same path, so the session meets
    // it as it would meet a file left by an earlier run. The QSettings object ends with this
    // block, and its destructor writes the file out.
    if (reconfirmMinutesValue_) {
      QSettings file(settingsPath_, QSettings::IniFormat);
      file.setValue(QStringLiteral("support.reconfirmMinutes"), *reconfirmMinutesValue_);
    }
    // These are written after the reconfirm value, so a preset with the same key would win. QHash
    // gives no fixed order, which does not matter since its keys are unique.
    for (auto [key, value] : presetSettings_.asKeyValueRange()) {
      QSettings file(settingsPath_, QSettings::IniFormat);
      file.setValue(key, value);
    }
    auto settings = std::make_shared<SupportSettings>(settingsPath_);
    settings->setHost(host.value_or(server_->host()));
    // The server presents a certificate from the test's own certificates, which no system store
    // knows. The client needs this CA file for the TLS connection to come about.
    settings->setCaCertificatesPath(certificates_->caPath());
    permissions_ = std::make_shared<FakePermissions>();
    permissions_->screen = screenGranted_;
    permissions_->accessibility = accessibilityGranted_;
    attention_ = std::make_shared<FakeAttention>();

    SupportSession::Dependencies deps;
    deps.settings = settings;
    deps.permissions = permissions_;
    deps.attention = attention_;
    deps.inputPoster = std::make_shared<test::RecordingInputEventPoster>();
    // Called by the session for each remote session it starts. The fixture keeps a share of each
    // peer, so a test can still inspect a stopped one and fire its callbacks late. The lambda
    // captures the fixture itself, so the session must not outlive it.
    deps.makeScreenSharing = [this](std::shared_ptr<RemoteInputInjector> injector) {
      auto peer = std::make_shared<FakeScreenSharing>(std::move(injector));
      // The flag is handed to one peer and then cleared, so a test can set it long after
      // makeSession(), right up to the start that should fail, and the peer after that one starts
      // normally.
      peer->failOnStart = failNextStart_;
      failNextStart_ = false;
      peers_.push_back(peer);
      return peer;
    };
    deps.extensions = extensions_;
    deps.reconnectDelay = reconnectDelay;
    // This is the length of one configured "minute". With 20 ms in place of a real minute, a
    // setting of 30 comes due after 600 ms, while the setting itself is read as usual.
    deps.reconfirmMinute = reconfirmMinute_;
    deps.reconfirmAnswerTime = reconfirmAnswerTime_;
    deps.codeNoticeDuration = codeNoticeDuration_;
    // A fixed name makes the registration message predictable; the tests compare its whole text,
    // including "name":"Testrechner".
    deps.computerName = [] { return QStringLiteral("Testrechner"); };
    deps.historyFile = dir_->filePath(QStringLiteral("data/history.json"));
    session_ = std::make_unique<SupportSession>(std::move(deps));

    // Codes named "sentinel-N" mark how far the server's messages have been handled; the session never
    // sees them.
    SupportSignalClient& client = session_->signalClient();
    // The init-capture copies the handler installed by the session before the assignment replaces
    // it. Referring to client.onCode inside the lambda instead would make it call itself without
    // end. The wrapping has to come after the session's construction, when its handler is in
    // place.
    client.onCode = [this, inner = client.onCode](const QString& code, bool afterGuesses) {
      // A marker stops here. If it were passed on, it would replace the code the session shows and
      // end a running notice about wrong guesses, which the tests check. Ordinary test codes must
      // therefore not begin with this prefix.
      if (code.startsWith(QStringLiteral("sentinel-"))) {
        lastSentinel_ = code;
        return;
      }
      inner(code, afterGuesses);
    };
  }

  // --- steps -----------------------------------------------------------------------------------
  void connect() {
    session_->start();
    // An ASSERT in a helper leaves just that helper; the calling test carries on with its next
    // line. After a failure here, the later failures in the same test are usually consequences of
    // the missing connection.
    ASSERT_TRUE(waitUntil([&] { return session_->online(); }));
  }
  // Sends a message from the server and waits until the session has handled it.
  void serverSends(const QJsonObject& message) {
    // The marker travels behind the message on the same connection, and WebSocket messages arrive
    // in order. Once the marker has come through, the message before it has been handled too. The
    // third call, for example, waits for "sentinel-3"; the counter keeps rising across sessions,
    // so an older marker cannot end the wait early.
    server_->sendJson(message);
    const QString marker = QStringLiteral("sentinel-%1").arg(++sentinels_);
    server_->sendJson({{"type", "code"}, {"code", marker}});
    ASSERT_TRUE(waitUntil([&] { return lastSentinel_ == marker; }));
  }
  void registered() {
    // Connects only when needed, so the same call serves both as the first registration and as a
    // repeated one on a live connection. The answer is sent without looking at what the client
    // registered, and it always names D-1 and C-1.
    if (!session_->online()) connect();
    serverSends({{"type", "registered"}, {"deviceId", "D-1"}, {"code", "C-1"}});
  }
  void request(const char* sessionId, const char* supporter = "Max") {
    serverSends({{"type", "connection-request"}, {"sessionId", sessionId}, {"supporter", supporter}});
  }
  void startSession(const char* sessionId) {
    // The server's start is effective only for a request the person has approved, and only for
    // that session ID. The tests call this without an approval on purpose to see that nothing
    // begins.
    serverSends({{"type", "session-start"},
                 {"sessionId", sessionId},
                 {"iceServers", QJsonArray{QJsonObject{{"urls", "stun:127.0.0.1:3478"}}}}});
  }
  // request, allow and start one remote session
  void running(const char* sessionId) {
    // Leaves the session in Phase::connected with one more peer in peers_. The steps cannot be
    // swapped: approve() needs a pending request, and the start needs the approval.
    registered();
    request(sessionId);
    session_->approve();
    startSession(sessionId);
  }
  void serverDown() {
    server_->closeClient();
    // One lost connection gives two down reports, and each schedules a reconnect. Waiting for both
    // keeps the second report from arriving in the middle of the test's next step. This needs a
    // reconnect delay long enough for both to be pending together, as the default of three seconds
    // is.
    ASSERT_TRUE(waitUntil([&] { return !session_->online() && session_->pendingReconnects().size() == 2; }));
  }
  // Everything the server received since the mark, once all that the session sent has arrived; the
  // reports of what moved at each session's end only with `withReports`.
  QStringList sentSinceMark(bool withReports = false) {
    // The hangup for "flush-N" goes straight through the signal client, past the session's own
    // state, and follows whatever the session has already sent on that connection. Its arrival
    // shows that the earlier messages are there as well. The mark is the caller's last
    // clearReceived(); this method clears nothing itself.
    if (session_->online()) {
      const QString marker = QStringLiteral("flush-%1").arg(++flushes_);
      session_->signalClient().hangup(marker);
      // EXPECT rather than ASSERT, because googletest's fatal assertions work only in functions
      // that return void. After a timeout the method still returns what has arrived.
      EXPECT_TRUE(waitUntil([&] { return server_->received().join(u'\n').contains(marker); }));
    } else {
      // Without a connection no marker can be sent, so there is nothing to wait for. The short
      // pause gives an unwanted message the time to show up.
      pumpFor(100ms);
    }
    QStringList sent;
    for (const QString& text : server_->received()) {
      // Markers of earlier calls may still be in the list, so the prefix is matched and not just
      // the current number.
      if (text.contains(QStringLiteral("flush-"))) continue;
      // Matches the compact JSON text, without spaces around the colon. Rows that end a running
      // session would otherwise have to list its report among the messages they expect.
      if (!withReports && text.contains(QStringLiteral("\"type\":\"session-report\""))) continue;
      sent << text;
    }
    return sent;
  }

  // Shared by the tests of the suite and read by each server; SetUpTestSuite() makes it before the
  // first test.
  static TestCertificates* certificates_;
  std::unique_ptr<LoopbackSignalServer> server_;
  std::unique_ptr<QTemporaryDir> dir_;
  QString settingsPath_;
  std::shared_ptr<FakePermissions> permissions_;
  std::shared_ptr<FakeAttention> attention_;
  // In the order of their making, including peers that were stopped long ago. Its size therefore
  // tells how many remote sessions have been started since makeSession().
  std::vector<std::shared_ptr<FakeScreenSharing>> peers_;
  std::vector<std::shared_ptr<SessionExtension>> extensions_;
  std::unique_ptr<SupportSession> session_;
  // The values from here to codeNoticeDuration_ are read when a session is made, so changing them
  // later has no effect on the running one. The exception is failNextStart_, which is read when
  // the next peer is made.
  bool screenGranted_ = true;
  bool accessibilityGranted_ = true;
  bool failNextStart_ = false;
  std::optional<QString> reconfirmMinutesValue_;  // written to the settings file when set
  QHash<QString, QString> presetSettings_;         // written to the settings file
  std::chrono::milliseconds reconfirmMinute_ = std::chrono::minutes(1);
  std::chrono::milliseconds reconfirmAnswerTime_ = SupportSession::reconfirmAnswerTime;
  std::chrono::milliseconds codeNoticeDuration_ = SupportSession::codeNoticeDuration;
  // The newest marker that came through, written by the wrapped code handler and awaited in
  // serverSends().
  QString lastSentinel_;
  int sentinels_ = 0;
  int flushes_ = 0;
};

TestCertificates* SessionTest::certificates_ = nullptr;

// The state tables of registration and presence, connection requests and the remote-session lifecycle.
TEST_F(SessionTest, StateTables) {
  // One transition: `before` brings a new session to phaseBefore, `act` is the event, and the
  // remaining columns are what must hold afterwards. `sent` and the attention calls cover `act`
  // alone, while `peers` also counts those made in `before`.
  struct Row {
    const char* event;
    std::function<void()> before;  // brings the session to the phase before
    std::function<void()> act;
    Phase phaseBefore;
    Phase phaseAfter;
    // An empty optional means no ID, while id("") means a request that came with an empty one.
    std::optional<QString> pending;
    std::optional<QString> active;
    Status status;
    QStringList sent;
    int peers = 0;         // peers made so far
    bool running = false;  // sessionRunning afterwards
    // The default does nothing but can be called, so the loop runs `check` without asking. An
    // empty std::function would throw when called.
    std::function<void()> check = [] {};
    // What the fake system answers for the two permissions. The loop copies both into the fixture
    // before makeSession(), so the session sees them from its start.
    bool screen = true;
    bool accessibility = true;
  };
  // The keys stand in alphabetical order because QJsonObject writes them so. No deviceId appears,
  // since a new settings file knows none; registerAgain shows the ID that registered() has brought
  // in the meantime.
  const QString registerFirst = QStringLiteral(R"({"deviceSecret":"","name":"Testrechner","type":"register"})");
  const QString registerAgain =
      QStringLiteral(R"({"deviceId":"D-1","deviceSecret":"","name":"Testrechner","type":"register"})");
  const auto acceptOf = [](const char* s) { return compact({{"type", "accept"}, {"sessionId", s}}); };
  const auto rejectOf = [](const char* s) { return compact({{"type", "reject"}, {"sessionId", s}}); };
  const auto hangupOf = [](const char* s) { return compact({{"type", "hangup"}, {"sessionId", s}}); };
  const QJsonObject candidate{{"candidate", QJsonObject{{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"},
                                                        {"sdpMid", "0"},
                                                        {"sdpMLineIndex", 0}}}};
  const QJsonObject offer{{"sdp", QJsonObject{{"type", "offer"}, {"sdp", "v=0"}}}};
  // Looks the peer up when a row runs, not when the table is built: at that time peers_ is still
  // empty, and makeSession() empties it again for each row. at() throws when the expected peer was
  // never made.
  const auto peer = [this](size_t i) { return peers_.at(i); };
  const auto nothing = [] {};

  const Row rows[] = {
      // --- registration and presence ---
      {"up at start-up", nothing, [&] { connect(); }, Phase::connecting, Phase::connecting, {}, {},
       kRegistering, {registerFirst}},
      {"up while ready", [&] { registered(); },
       [&] {
         // Calls the client directly to make a second connection while the session is ready. The
         // session registers again, now with its known ID, and stays ready with no step back to
         // connecting.
         session_->signalClient().connect();
         ASSERT_TRUE(waitUntil([&] { return server_->received().contains(registerAgain); }));
       },
       Phase::ready, Phase::ready, {}, {}, kReady, {registerAgain}, 0, false,
       [&] { EXPECT_TRUE(session_->online()); }},
      {"down while ready", [&] { registered(); }, [&] { serverDown(); }, Phase::ready, Phase::connecting, {},
       {}, kServerLost, {}, 0, false,
       [&] {
         // Losing the server takes back neither the device ID nor the code. The rows below show
         // the same for a pending request and a running peer.
         EXPECT_EQ(session_->deviceId(), QStringLiteral("D-1"));
         EXPECT_EQ(session_->code(), QStringLiteral("C-1"));
       }},
      {"down while incoming", [&] { registered(); request("s1"); }, [&] { serverDown(); }, Phase::incoming,
       Phase::connecting, id("s1"), {}, kServerLost, {}},
      {"down while connected", [&] { running("s1"); }, [&] { serverDown(); }, Phase::connected,
       Phase::connecting, id("s1"), id("s1"), kServerLost, {}, 1, true,
       [&] { EXPECT_EQ(peer(0)->stops, 0); }},
      {"registered, both granted", [&] { connect(); }, [&] { registered(); }, Phase::connecting, Phase::ready,
       {}, {}, kReady, {}, 0, false,
       [&] {
         EXPECT_EQ(session_->deviceId(), QStringLiteral("D-1"));
         EXPECT_EQ(session_->code(), QStringLiteral("C-1"));
       }},
      {"registered, accessibility missing", [&] { connect(); }, [&] { registered(); }, Phase::connecting,
       Phase::ready, {}, {}, kMissing, {}, 0, false, nothing, true, false},
      {"registered, screen missing", [&] { connect(); }, [&] { registered(); }, Phase::connecting,
       Phase::ready, {}, {}, kMissing, {}, 0, false, nothing, false, true},
      {"registered while incoming", [&] { registered(); request("s1"); }, [&] { registered(); },
       Phase::incoming, Phase::ready, id("s1"), {}, kReady, {}},
      {"registered while connected", [&] { running("s1"); }, [&] { registered(); }, Phase::connected,
       Phase::ready, id("s1"), id("s1"), kReady, {}, 1, true},
      {"code renewed", [&] { registered(); }, [&] { serverSends({{"type", "code"}, {"code", "777"}}); },
       Phase::ready, Phase::ready, {}, {}, kReady, {}, 0, false,
       [&] { EXPECT_EQ(session_->code(), QStringLiteral("777")); }},
      {"code before registration", [&] { connect(); },
       [&] { serverSends({{"type", "code"}, {"code", "778"}}); }, Phase::connecting, Phase::connecting, {}, {},
       kRegistering, {}, 0, false,
       [&] {
         EXPECT_EQ(session_->code(), QStringLiteral("778"));
         // 0x2014 is the dash shown until the server has given a device ID. The early code is
         // accepted, but it neither counts as a registration nor fills in the ID.
         EXPECT_EQ(session_->deviceId(), QString(QChar(0x2014)));
       }},

      // --- connection requests and decisions ---
      {"request while ready", [&] { registered(); }, [&] { request("s1", "Max"); }, Phase::ready,
       Phase::incoming, id("s1"), {}, kIncoming, {}, 0, false,
       [&] {
         EXPECT_EQ(session_->supporter(), QStringLiteral("Max"));
         // The loop clears the recorded calls just before `act`, so these two belong to this
         // request. The order is checked too: first the call for attention, then the activation.
         EXPECT_EQ(attention_->calls, (QStringList{"attention", "activate"}));
       }},
      {"request replaces a pending one", [&] { registered(); request("s1", "Max"); },
       [&] { request("s2", "Erika"); }, Phase::incoming, Phase::incoming, id("s2"), {}, kIncoming, {}, 0, false,
       [&] { EXPECT_EQ(session_->supporter(), QStringLiteral("Erika")); }},
      // Who asks is carried as read: a checked name with its organisation, and a typed one after it
      // leaves nothing of the checked one behind.
      {"checked request replaced by an unchecked one",
       [&] {
         registered();
         serverSends({{"type", "connection-request"}, {"sessionId", "s1"}, {"supporter", "Anna"}, {"verified", true},
                      {"verifiedName", "Anna Berger"}, {"verifiedOrganisation", "Beispiel GmbH"}});
         // These checks run inside `before`, so they see the checked request before the second one
         // replaces it. The checked name "Anna Berger" is shown in place of the typed "Anna".
         EXPECT_TRUE(session_->supporterVerified());
         EXPECT_EQ(session_->supporter(), QStringLiteral("Anna Berger"));
         EXPECT_EQ(session_->supporterOrganisation(), QStringLiteral("Beispiel GmbH"));
       },
       [&] { request("s2", "Anna Berger"); }, Phase::incoming, Phase::incoming, id("s2"), {}, kIncoming, {}, 0, false,
       [&] {
         // The typed name is the same as the checked one was, so the name alone could not reveal
         // leftovers. The flag and the organisation must show that this supporter is unchecked.
         EXPECT_FALSE(session_->supporterVerified());
         EXPECT_EQ(session_->supporter(), QStringLiteral("Anna Berger"));
         EXPECT_EQ(session_->supporterOrganisation(), QString());
       }},
      {"request while connected", [&] { running("s1"); }, [&] { request("s2"); }, Phase::connected,
       Phase::incoming, id("s2"), id("s1"), kConnected, {}, 1, true},
      {"request without a session ID", [&] { registered(); },
       [&] { serverSends({{"type", "connection-request"}}); }, Phase::ready, Phase::incoming, id(""), {},
       kIncoming, {}},
      {"request after a withdrawn one: the header no longer shows the old end",
       [&] {
         registered();
         request("s1");
         // The withdrawal leaves the status requestEndedByServer with its reason as the detail.
         // The row expects kIncoming after the next request, so both parts must have been
         // replaced.
         serverSends({{"type", "session-end"}, {"sessionId", "s1"}, {"reason", "Supporter hat die Anfrage zurückgezogen"}});
       },
       [&] { request("s2"); }, Phase::ready, Phase::incoming, id("s2"), {}, kIncoming, {}},
      {"approve with a pending ID", [&] { registered(); request("s1"); }, [&] { session_->approve(); },
       Phase::incoming, Phase::incoming, id("s1"), {}, kEstablishing, {acceptOf("s1")}},
      {"approve twice", [&] { registered(); request("s1"); session_->approve(); }, [&] { session_->approve(); },
       Phase::incoming, Phase::incoming, id("s1"), {}, kEstablishing, {acceptOf("s1")}},
      {"approve the newer of two requests", [&] { registered(); request("s1"); request("s2"); },
       [&] { session_->approve(); }, Phase::incoming, Phase::incoming, id("s2"), {}, kEstablishing,
       {acceptOf("s2")}},
      {"approve without a pending ID", [&] { registered(); }, [&] { session_->approve(); }, Phase::ready,
       Phase::ready, {}, {}, kReady, {}},
      {"deny with a pending ID", [&] { registered(); request("s1"); }, [&] { session_->deny(); },
       Phase::incoming, Phase::ready, {}, {}, kReady, {rejectOf("s1")}, 0, false,
       [&] { EXPECT_EQ(session_->supporter(), QStringLiteral("Max")); }},
      {"deny after approve", [&] { registered(); request("s1"); session_->approve(); },
       [&] { session_->deny(); }, Phase::incoming, Phase::ready, {}, {}, kReady, {rejectOf("s1")}},
      {"deny without a pending ID", [&] { connect(); }, [&] { session_->deny(); }, Phase::connecting,
       Phase::ready, {}, {}, kReady, {}},
      {"deny a request during a running session", [&] { running("s1"); request("s2"); },
       [&] { session_->deny(); }, Phase::incoming, Phase::ready, {}, id("s1"), kReady, {rejectOf("s2")}, 1,
       true, [&] { EXPECT_EQ(peer(0)->stops, 0); }},

      // --- remote session lifecycle ---
      {"start of the allowed request", [&] { registered(); request("s1"); session_->approve(); },
       [&] { startSession("s1"); }, Phase::incoming, Phase::connected, id("s1"), id("s1"), kConnected, {}, 1,
       true,
       [&] {
         EXPECT_EQ(peer(0)->starts, 1);
         EXPECT_EQ(peer(0)->iceServers, (QJsonArray{QJsonObject{{"urls", "stun:127.0.0.1:3478"}}}));
         // Compares the pointers: the peer must work with the session's own injector. The person's
         // control switch and the screen lock act on that object, so input sent through another
         // one would pass them by.
         EXPECT_EQ(peer(0)->injector, session_->injector());
       }},
      {"start not allowed", [&] { registered(); request("s1"); }, [&] { startSession("s1"); },
       Phase::incoming, Phase::incoming, id("s1"), {}, kIncoming, {}},
      {"start of another ID than allowed", [&] { registered(); request("s1"); session_->approve(); },
       [&] { startSession("s2"); }, Phase::incoming, Phase::incoming, id("s1"), {}, kEstablishing, {}},
      {"start after deny", [&] { registered(); request("s1"); session_->approve(); session_->deny(); },
       [&] { startSession("s1"); }, Phase::ready, Phase::ready, {}, {}, kReady, {}},
      {"start of an allowed request replaced by a newer one",
       [&] { registered(); request("s1"); session_->approve(); request("s2"); }, [&] { startSession("s1"); },
       Phase::incoming, Phase::incoming, id("s2"), {}, kIncoming, {}},
      {"start repeated for a running session", [&] { running("s1"); }, [&] { startSession("s1"); },
       Phase::connected, Phase::connected, id("s1"), id("s1"), kConnected, {}, 1, true,
       [&] { EXPECT_EQ(peer(0)->stops, 0); }},
      {"start while a peer runs", [&] { running("s1"); request("s2"); session_->approve(); },
       [&] { startSession("s2"); }, Phase::incoming, Phase::connected, id("s2"), id("s2"), kConnected, {}, 2,
       true,
       [&] {
         // Starting s2 stops the peer of s1 first, and the fake reports its close at once, while
         // the new start is still under way. A session that took this report for the current one
         // would end s2 before it began.
         EXPECT_EQ(peer(0)->stops, 1);  // its close report, made from inside stop(), ended nothing
         EXPECT_EQ(peer(1)->starts, 1);
         peer(0)->onClosed();  // nor does a later one
         EXPECT_EQ(session_->phase(), Phase::connected);
       }},
      {"peer fails inside start", [&] { registered(); request("s1"); session_->approve(); failNextStart_ = true; },
       [&] { startSession("s1"); }, Phase::incoming, Phase::ready, {}, {}, kPeerLost, {}, 1, false},
      {"remote signal", [&] { running("s1"); },
       [&] { serverSends({{"type", "signal"}, {"sessionId", "s1"}, {"data", offer}}); }, Phase::connected,
       Phase::connected, id("s1"), id("s1"), kConnected, {}, 1, true,
       [&] { EXPECT_EQ(peer(0)->remoteSignals, QList<QJsonObject>{offer}); }},
      {"remote signal of another session", [&] { running("s1"); },
       [&] { serverSends({{"type", "signal"}, {"sessionId", "other"}, {"data", offer}}); }, Phase::connected,
       Phase::connected, id("s1"), id("s1"), kConnected, {}, 1, true,
       [&] { EXPECT_TRUE(peer(0)->remoteSignals.isEmpty()); }},
      {"remote signal without a peer", [&] { registered(); },
       [&] { serverSends({{"type", "signal"}, {"sessionId", "s1"}, {"data", offer}}); }, Phase::ready,
       Phase::ready, {}, {}, kReady, {}},
      {"local signal", [&] { running("s1"); }, [&] { peer(0)->onLocalSignal(candidate); }, Phase::connected,
       Phase::connected, id("s1"), id("s1"), kConnected,
       {compact({{"type", "signal"}, {"sessionId", "s1"}, {"data", candidate}})}, 1, true},
      {"local signal after the session ended", [&] { running("s1"); session_->hangup(); },
       [&] { peer(0)->onLocalSignal(candidate); }, Phase::ready, Phase::ready, {}, {}, kHungUp,
       {compact({{"type", "signal"}, {"sessionId", "s1"}, {"data", candidate}})}, 1, false},
      {"session end from the server", [&] { running("s1"); },
       [&] { serverSends({{"type", "session-end"}, {"sessionId", "s1"}, {"reason", "Supporter hat beendet"}}); },
       Phase::connected, Phase::ready, {}, {}, ended(QStringLiteral("Supporter hat beendet")), {},
       1, false, [&] { EXPECT_EQ(peer(0)->stops, 1); }},
      {"session end of another session", [&] { running("s1"); },
       [&] { serverSends({{"type", "session-end"}, {"sessionId", "other"}, {"reason", "x"}}); },
       Phase::connected, Phase::connected, id("s1"), id("s1"), kConnected, {}, 1, true,
       [&] { EXPECT_EQ(peer(0)->stops, 0); }},
      {"session end of another request", [&] { registered(); request("s1"); },
       [&] { serverSends({{"type", "session-end"}, {"sessionId", ""}, {"reason", "x"}}); }, Phase::incoming,
       Phase::incoming, id("s1"), {}, kIncoming, {}},
      {"session end with an empty reason", [&] { running("s1"); },
       [&] { serverSends({{"type", "session-end"}, {"sessionId", "s1"}}); }, Phase::connected, Phase::ready,
       {}, {}, ended(QString()), {}, 1, false},
      // A request that ends before any session began: the reason alone, no "Sitzung beendet".
      {"session end before the start", [&] { registered(); request("s1"); session_->approve(); },
       [&] { serverSends({{"type", "session-end"}, {"sessionId", "s1"}, {"reason", "Anfrage abgelaufen"}}); },
       Phase::incoming, Phase::ready, {}, {}, endedByServer(QStringLiteral("Anfrage abgelaufen")), {}},
      {"request withdrawn before an answer", [&] { registered(); request("s1"); },
       [&] { serverSends({{"type", "session-end"}, {"sessionId", "s1"}, {"reason", "Supporter hat die Anfrage zurückgezogen"}}); },
       Phase::incoming, Phase::ready, {}, {}, endedByServer(QStringLiteral("Supporter hat die Anfrage zurückgezogen")), {}},
      {"the server's end after the peer's close still names the session", [&] { running("s1"); peer(0)->onClosed(); },
       [&] { serverSends({{"type", "session-end"}, {"sessionId", "s1"}, {"reason", "Supporter hat die Verbindung beendet"}}); },
       Phase::ready, Phase::ready, {}, {}, ended(QStringLiteral("Supporter hat die Verbindung beendet")), {},
       1, false},
      {"the server's late end of an ended session leaves the next request alone",
       [&] { running("s1"); peer(0)->onClosed(); request("s2"); },
       [&] { serverSends({{"type", "session-end"}, {"sessionId", "s1"}, {"reason", "Supporter hat die Verbindung beendet"}}); },
       Phase::incoming, Phase::incoming, id("s2"), {}, kIncoming, {}, 1, false},
      {"request ended without a reason", [&] { registered(); request("s1"); },
       [&] { serverSends({{"type", "session-end"}, {"sessionId", "s1"}}); }, Phase::incoming, Phase::ready, {},
       {}, Status{SessionStatus::requestEnded, {}}, {}},
      {"peer reports closed", [&] { running("s1"); }, [&] { peer(0)->onClosed(); }, Phase::connected,
       Phase::ready, {}, {}, kPeerLost, {}, 1, false, [&] { EXPECT_EQ(peer(0)->stops, 1); }},
      {"peer fails with a reason: the supporter is told, the window says why", [&] { running("s1"); },
       [&] { peer(0)->onFailed(SharingFailure::sharingRefused); }, Phase::connected, Phase::ready, {}, {},
       Status{SessionStatus::sharingRefused, {}}, {hangupOf("s1")}, 1, false, [&] { EXPECT_EQ(peer(0)->stops, 1); }},
      {"late failure of a stopped peer", [&] { running("s1"); session_->hangup(); },
       [&] { peer(0)->onFailed(SharingFailure::sharingRefused); }, Phase::ready, Phase::ready, {}, {},
       kHungUp, {}, 1, false},
      {"late close of a stopped peer", [&] { running("s1"); session_->hangup(); },
       [&] { peer(0)->onClosed(); }, Phase::ready, Phase::ready, {}, {}, kHungUp, {}, 1, false},
      {"hangup", [&] { running("s1"); }, [&] { session_->hangup(); }, Phase::connected, Phase::ready, {}, {},
       kHungUp, {hangupOf("s1")}, 1, false, [&] { EXPECT_EQ(peer(0)->stops, 1); }},
      {"hangup without a session", [&] { registered(); }, [&] { session_->hangup(); }, Phase::ready,
       Phase::ready, {}, {}, kHungUp, {}},
      {"peer closes while the server is unreachable", [&] { running("s1"); serverDown(); },
       [&] { peer(0)->onClosed(); }, Phase::connecting, Phase::ready, {}, {}, kPeerLost, {}, 1, false,
       [&] { EXPECT_FALSE(session_->online()); }},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.event);
    // Set before makeSession(), which copies them into the fake permissions. Setting them
    // afterwards would change nothing until the next row.
    screenGranted_ = row.screen;
    accessibilityGranted_ = row.accessibility;
    makeSession();
    row.before();
    // A wrong starting phase ends the whole test, not just the row, because the comparisons after
    // `act` would say nothing about the transition.
    ASSERT_EQ(session_->phase(), row.phaseBefore);
    // The result is dropped; the call is made for its waiting. Without it, an accept still on its
    // way could arrive after clearReceived() and be counted as sent by `act`.
    sentSinceMark();  // what the steps before sent has arrived
    server_->clearReceived();
    attention_->calls.clear();
    row.act();
    EXPECT_EQ(session_->phase(), row.phaseAfter);
    EXPECT_EQ(session_->pendingSessionId(), row.pending);
    EXPECT_EQ(session_->activeSessionId(), row.active);
    EXPECT_EQ(statusOf(*session_), row.status);
    // Compares the complete list with its order, so one message too many fails as surely as a
    // missing one. Session reports are left out here and have a test of their own.
    EXPECT_EQ(sentSinceMark(), row.sent);
    EXPECT_EQ(static_cast<int>(peers_.size()), row.peers);
    EXPECT_EQ(session_->sessionRunning(), row.running);
    row.check();
  }
}

TEST_F(SessionTest, InitialStateAndNoConnectionBeforeStart) {
  makeSession();
  EXPECT_EQ(session_->phase(), Phase::connecting);
  // Placeholders stand in until the server registers the device: one dash for the ID and six for
  // the code.
  EXPECT_EQ(session_->deviceId(), QStringLiteral("—"));
  EXPECT_EQ(session_->code(), QStringLiteral("——————"));
  EXPECT_EQ(session_->supporter(), QString());
  EXPECT_EQ(statusOf(*session_), (Status{SessionStatus::connecting, server_->host()}));
  EXPECT_EQ(session_->host(), server_->host());
  EXPECT_TRUE(session_->screenGranted());
  EXPECT_TRUE(session_->accessibilityGranted());
  EXPECT_FALSE(session_->online());
  EXPECT_FALSE(session_->sessionRunning());
  // The injector has a size before any screen is known, so the session's users never meet an empty
  // one at this point.
  EXPECT_EQ(session_->injector()->screenSize(), QSizeF(1.0, 1.0));
  // That something does not happen can be seen only by waiting. A session that connected from its
  // constructor would show up at the server within this time.
  pumpFor(100ms);
  EXPECT_EQ(server_->connectionCount(), 0);
}

TEST_F(SessionTest, HostThatFormsNoUrlIsShownAndNeverConnected) {
  makeSession(SupportSession::reconnectDelay, QStringLiteral("server name/with path"));
  // Taken before start() and compared again afterwards, so start() may neither replace the message
  // about the host with "connecting" nor schedule a retry.
  const Status status = statusOf(*session_);
  EXPECT_EQ(status, (Status{SessionStatus::invalidHost, QStringLiteral("server name/with path")}));
  session_->start();
  pumpFor(100ms);
  EXPECT_EQ(statusOf(*session_), status);
  EXPECT_EQ(session_->phase(), Phase::connecting);
  EXPECT_TRUE(session_->pendingReconnects().isEmpty());
  EXPECT_EQ(server_->connectionCount(), 0);
}

TEST_F(SessionTest, RewritingAValueUnchangedAnnouncesNothing) {
  makeSession();
  connect();
  registered();
  request("s1");
  // SIGNAL() puts a digit before the signature, which QSignalSpy needs to recognise a signal. The
  // order in this array is also the order in which announced() lists the names, whatever the order
  // of emission, so the expected lists below must follow it.
  const char* notifiers[] = {SIGNAL(phaseChanged()),        SIGNAL(deviceIdChanged()),
                             SIGNAL(codeChanged()),         SIGNAL(supporterChanged()),
                             SIGNAL(statusChanged()),   SIGNAL(screenGrantedChanged()),
                             SIGNAL(accessibilityGrantedChanged()), SIGNAL(onlineChanged()),
                             SIGNAL(sessionRunningChanged()), SIGNAL(pendingSessionIdChanged()),
                             SIGNAL(activeSessionIdChanged())};
  std::vector<std::unique_ptr<QSignalSpy>> spies;
  for (const char* signal : notifiers) spies.push_back(std::make_unique<QSignalSpy>(session_.get(), signal));
  const auto announced = [&] {
    QStringList names;
    // Lists the signals that fired since the last call, then clears the spies, so each step is
    // judged on its own. The + 1 skips the digit that SIGNAL() puts in front.
    for (size_t i = 0; i < spies.size(); ++i) {
      if (spies[i]->count() > 0) names << QString::fromLatin1(notifiers[i] + 1);
      spies[i]->clear();
    }
    return names;
  };

  // Same request again, same permission answers, same code: nothing changes.
  request("s1");
  EXPECT_EQ(announced(), QStringList{});
  session_->refreshPermissions();
  serverSends({{"type", "code"}, {"code", "C-1"}});
  EXPECT_EQ(announced(), QStringList{});

  // A real change is announced once, then writing the same values again is silent ("Verbindungsanfrage"
  // gives way to "Bereit für Verbindung").
  session_->deny();
  // supporterChanged() is missing from the list on purpose: a denied request keeps the supporter's
  // name, as the state table shows as well.
  EXPECT_EQ(announced(), (QStringList{"phaseChanged()", "statusChanged()", "pendingSessionIdChanged()"}));
  session_->deny();
  registered();
  session_->hangup();
  // Three calls lead here: a second deny, a repeated registration with the same ID and code, and a
  // hang-up without a session. The status text is the one value that ends up different.
  EXPECT_EQ(announced(), (QStringList{"statusChanged()"}));  // "Verbindung beendet" is new
  session_->hangup();
  EXPECT_EQ(announced(), QStringList{});

  permissions_->accessibility = false;
  EXPECT_TRUE(session_->accessibilityGranted());  // granted or not, the flag follows only a refresh
  session_->refreshPermissions();
  EXPECT_EQ(announced(), QStringList{"accessibilityGrantedChanged()"});
}

TEST_F(SessionTest, EachDownReportSchedulesOneConnectThreeSecondsLater) {
  makeSession();
  connect();
  registered();
  EXPECT_TRUE(session_->pendingReconnects().isEmpty());
  server_->closeClient();  // the failed receive and the close: two down reports
  ASSERT_TRUE(waitUntil([&] { return session_->pendingReconnects().size() == 2; }));
  // Leaves time for a third report, which would make the size below 3 instead of 2.
  pumpFor(100ms);
  const auto left = session_->pendingReconnects();
  ASSERT_EQ(left.size(), 2);
  for (const auto remaining : left) {
    // Both timers began with 3000 ms, and about 100 ms have passed in the pause above. The lower
    // bound leaves some 400 ms more for a slow machine.
    EXPECT_LE(remaining, 3000ms);
    EXPECT_GT(remaining, 2500ms);
  }
  EXPECT_EQ(SupportSession::reconnectDelay, 3000ms);
  EXPECT_EQ(server_->connectionCount(), 1);  // nothing before the delay
}

TEST_F(SessionTest, ACodeRenewedAfterWrongGuessesIsSaidForAWhile) {
  // Shortened from 15 s so the test can watch the notice run out. It must still outlast the round
  // trip in serverSends(), or the notice would be gone before the check that it is shown.
  codeNoticeDuration_ = 300ms;
  makeSession();
  registered();
  EXPECT_FALSE(session_->codeRenewedAfterGuesses());
  serverSends({{"type", "code"}, {"code", "C-2"}, {"reason", "guesses"}});
  EXPECT_EQ(session_->code(), QStringLiteral("C-2"));
  EXPECT_TRUE(session_->codeRenewedAfterGuesses());
  EXPECT_TRUE(waitUntil([&] { return !session_->codeRenewedAfterGuesses(); }, 2000ms));
  // A scheduled renewal ends the notice at once.
  serverSends({{"type", "code"}, {"code", "C-3"}, {"reason", "guesses"}});
  ASSERT_TRUE(session_->codeRenewedAfterGuesses());
  // No "reason" marks an ordinary renewal. The check follows immediately, well before the 300 ms
  // could have ended the notice by themselves.
  serverSends({{"type", "code"}, {"code", "C-4"}});
  EXPECT_FALSE(session_->codeRenewedAfterGuesses());
  // The test runs with its own duration, so the default is checked here separately.
  EXPECT_EQ(SupportSession::codeNoticeDuration, 15000ms);
}

TEST_F(SessionTest, ReconnectsAfterAServerRestartWithTheStoredDeviceId) {
  makeSession(100ms);
  connect();
  // Brings a device secret as well, which registered() leaves out. The registration after the
  // restart must present the ID and the secret together.
  serverSends({{"type", "registered"}, {"deviceId", "restart-id"}, {"code", "1"}, {"deviceSecret", "restart-secret"}});
  ASSERT_EQ(session_->phase(), Phase::ready);

  // The server goes away for a while: attempts fail and are retried; then it comes back.
  server_->stop();
  ASSERT_TRUE(waitUntil([&] { return statusOf(*session_) == kServerLost; }));
  // With 100 ms between attempts, this pause has room for several failed ones. A session that gave
  // up after the first failure would not come back below.
  pumpFor(400ms);
  EXPECT_FALSE(session_->online());
  server_->clearReceived();  // the first registration must not count as the new one
  // The session still holds the host it was given in makeSession(), so the reconnect depends on
  // the server returning at the same address.
  ASSERT_TRUE(server_->listen());
  // Both conditions are needed: the session can be online a moment before its registration has
  // reached the server.
  ASSERT_TRUE(waitUntil([&] { return session_->online() && !server_->received().isEmpty(); }));
  EXPECT_EQ(server_->received().last(),
            QStringLiteral(R"({"deviceId":"restart-id","deviceSecret":"restart-secret","name":"Testrechner","type":"register"})"));
  EXPECT_EQ(statusOf(*session_), kRegistering);
  serverSends({{"type", "registered"}, {"deviceId", "restart-id"}, {"code", "2"}});
  EXPECT_EQ(session_->phase(), Phase::ready);
  EXPECT_EQ(session_->code(), QStringLiteral("2"));
}

TEST_F(SessionTest, NothingRunsForASessionThatIsGone) {
  // The short delay makes a surviving timer fire within the 200 ms waited below. serverDown() is
  // not used here, since it waits for two pending reconnects at the same time, and at 50 ms the
  // first may already have fired.
  makeSession(50ms);
  running("s1");
  server_->closeClient();
  ASSERT_TRUE(waitUntil([&] { return !session_->pendingReconnects().isEmpty(); }));
  const int connections = server_->connectionCount();
  std::shared_ptr<FakeScreenSharing> peer = peers_.at(0);
  session_.reset();  // with two reconnects pending and a peer alive

  pumpFor(200ms);
  EXPECT_EQ(server_->connectionCount(), connections);
  // The callbacks outlive the session because the peer does. They have to notice that the session
  // is gone and do nothing; touching it would be a use after destruction.
  peer->onClosed();                                          // finds the session gone
  peer->onLocalSignal(QJsonObject{{"candidate", QJsonObject{}}});  // so does a late local signal
  pumpFor(50ms);
  EXPECT_EQ(peer->stops, 0);  // destroying the session stops nothing
}

TEST_F(SessionTest, LocalSignalFromAnotherThreadIsRelayed) {
  makeSession();
  running("s1");
  server_->clearReceived();
  // The callback comes from a thread without a Qt event loop. join() does not process events on
  // the main thread either, so a handler that waited for the main thread would hang here. The
  // message goes out afterwards, when waitUntil() runs the loop.
  std::thread library([peer = peers_.at(0)] {
    peer->onLocalSignal(QJsonObject{{"sdp", QJsonObject{{"type", "answer"}, {"sdp", "v=0"}}}});
  });
  library.join();
  ASSERT_TRUE(waitUntil([&] { return !server_->received().isEmpty(); }));
  EXPECT_EQ(server_->received().first(),
            QStringLiteral(R"({"data":{"sdp":{"sdp":"v=0","type":"answer"}},"sessionId":"s1","type":"signal"})"));
}

TEST_F(SessionTest, ExtensionsFollowTheRemoteSessionAndGetOnlyTheirKinds) {
  auto clipboard = std::make_shared<RecordingExtension>(QStringLiteral("clipboard"));
  auto displays = std::make_shared<RecordingExtension>(QStringLiteral("display"));
  // The session receives both extensions in makeSession(), so the list must be filled before that.
  extensions_ = {clipboard, displays};
  makeSession();
  running("s1");
  auto peer = peers_.at(0);
  // The fake never opens a channel or receives a message of its own accord, so the test plays the
  // supporter by calling the peer's callbacks directly.
  peer->onChannelOpen();
  peer->onSupporterMessage(QJsonObject{{"kind", "display"}, {"n", "1"}});
  peer->onSupporterMessage(QJsonObject{{"kind", "clipboard"}, {"n", "2"}});
  // A kind nobody claims is dropped quietly: "handle 3" appears in neither list below, and the
  // session keeps running.
  peer->onSupporterMessage(QJsonObject{{"kind", "unknown"}, {"n", "3"}});
  clipboard->send(QJsonObject{{"kind", "clipboard"}});
  EXPECT_EQ(sentOfKind(*peer, "clipboard"), (QList<QJsonObject>{QJsonObject{{"kind", "clipboard"}}}));

  session_->hangup();
  EXPECT_EQ(clipboard->calls, (QStringList{"begin", "open", "handle 2", "end"}));
  EXPECT_EQ(displays->calls, (QStringList{"begin", "open", "handle 1", "end"}));
  // The ended peer's late reports and sends reach nobody.
  peer->onSupporterMessage(QJsonObject{{"kind", "clipboard"}, {"n", "4"}});
  // A count is taken rather than expecting an empty list, because the peer already holds the
  // clipboard message and what the session itself sent while it ran.
  const qsizetype sentBefore = peer->sentToSupporter.size();
  clipboard->send(QJsonObject{{"kind", "clipboard"}});
  EXPECT_EQ(clipboard->calls.size(), 4);
  EXPECT_EQ(peer->sentToSupporter.size(), sentBefore);

  // A new remote session begins them again.
  request("s2");
  session_->approve();
  startSession("s2");
  // begin() has also stored a new send function by now, which replaces the dead one of the first
  // session.
  EXPECT_EQ(clipboard->calls.last(), QStringLiteral("begin"));
}

// The person's switches: each session starts from the settings, the supporter learns the state, and a
// switch that is off stops its messages both ways (input at the injector) until it is on again.
TEST_F(SessionTest, PersonsSwitchesGateTheirMessagesBothWays) {
  auto clipboard = std::make_shared<RecordingExtension>(QStringLiteral("clipboard"));
  extensions_ = {clipboard};
  presetSettings_[QStringLiteral("support.allowClipboard")] = QStringLiteral("false");
  makeSession();
  running("s1");
  auto peer = peers_.at(0);
  peer->onChannelOpen();
  // Sent once the channel is open, since before that the supporter could not be reached. The
  // clipboard is off through the preset; control and files are on without a setting.
  EXPECT_EQ(sentOfKind(*peer, "allowed"),
            (QList<QJsonObject>{{{"kind", "allowed"}, {"control", true}, {"clipboard", false}, {"files", true}}}));

  peer->onSupporterMessage(QJsonObject{{"kind", "clipboard"}, {"n", "1"}});
  clipboard->send(QJsonObject{{"kind", "clipboard"}, {"text", "kopiert"}});
  // The extension is begun and told of the channel although its switch is off. Only its messages
  // are held back, so the switch can be turned on later without beginning it again.
  EXPECT_EQ(clipboard->calls, (QStringList{"begin", "open"}));
  EXPECT_TRUE(sentOfKind(*peer, "clipboard").isEmpty());

  session_->allowances().setClipboard(true);
  peer->onSupporterMessage(QJsonObject{{"kind", "clipboard"}, {"n", "2"}});
  clipboard->send(QJsonObject{{"kind", "clipboard"}, {"text", "jetzt"}});
  EXPECT_EQ(clipboard->calls.last(), QStringLiteral("handle 2"));
  // One message, not two: what was sent while the switch was off has been dropped, not stored for
  // later.
  EXPECT_EQ(sentOfKind(*peer, "clipboard").size(), 1);

  // Control: the session's own injector drops everything while it is off.
  session_->allowances().setControl(false);
  EXPECT_FALSE(session_->injector()->controlAllowed());
  // The supporter is told why input stops having an effect; the reason "person" means the switch
  // was used. last() picks the newest notice.
  EXPECT_EQ(sentOfKind(*peer, "notice").last().value("reason"), QStringLiteral("person"));
  session_->allowances().setControl(true);
  EXPECT_TRUE(session_->injector()->controlAllowed());

  // The supporter's chat reaches the window's chat; the session's end clears it.
  peer->onSupporterMessage(QJsonObject{{"kind", "chat"}, {"text", "Hallo"}});
  EXPECT_EQ(session_->chat().messages().size(), 1);
  EXPECT_EQ(session_->chat().send(QStringLiteral("Hallo zurück")), SessionChat::SendResult::sent);
  // The received "Hallo" is not counted, since sentOfKind() looks only at what went out to the
  // supporter.
  EXPECT_EQ(sentOfKind(*peer, "chat").size(), 1);

  session_->hangup();
  EXPECT_TRUE(session_->chat().messages().isEmpty());
  // Changed between two sessions on purpose. The next session must show control allowed again and
  // the clipboard off, as the settings file says, although both switches stood the other way
  // round.
  session_->allowances().setControl(false);
  request("s2");
  session_->approve();
  startSession("s2");
  EXPECT_FALSE(session_->allowances().clipboard()) << "the next session starts from the settings again";
  EXPECT_TRUE(session_->allowances().control());
  EXPECT_TRUE(session_->injector()->controlAllowed());
}

// A locked screen holds the supporter's input back whatever the person's switch says; unlocking gives the
// switch its say again.
TEST_F(SessionTest, ALockedScreenHoldsTheSupportersInputBack) {
  makeSession();
  running("s1");
  // Counts the announcements of the lock. It is checked after locking twice in a row, and the
  // second call must stay silent.
  QSignalSpy changes(session_.get(), &SupportSession::screenLockedChanged);
  session_->setScreenLocked(true);
  EXPECT_TRUE(session_->screenLocked());
  EXPECT_FALSE(session_->injector()->controlAllowed());
  // Off and on again while locked. A switch that wrote its state straight to the injector would
  // let input through here.
  session_->allowances().setControl(false);
  session_->allowances().setControl(true);
  EXPECT_FALSE(session_->injector()->controlAllowed()) << "the switch does not undo the lock";
  session_->setScreenLocked(true);
  EXPECT_EQ(changes.size(), 1);
  session_->setScreenLocked(false);
  EXPECT_TRUE(session_->injector()->controlAllowed());
  // The opposite order: the switch goes off during the lock, so unlocking has to leave input
  // blocked. Together the two halves show that input needs both an unlocked screen and an allowed
  // switch.
  session_->setScreenLocked(true);
  session_->allowances().setControl(false);
  session_->setScreenLocked(false);
  EXPECT_FALSE(session_->injector()->controlAllowed()) << "unlocking does not undo the switch";
}

TEST_F(SessionTest, PermissionRequestsOpenTheirSettingsPages) {
  struct Row {
    const char* what;
    // A pointer to a member function, so one loop can call three different requests on whichever
    // session the row has just made.
    void (SupportSession::*request)();
    QStringList systemRequests;
    const char* page;
  };
  const Row rows[] = {
      {"screen capture", &SupportSession::requestScreenCapture, {"screenCapture"},
       "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
      {"accessibility", &SupportSession::requestAccessibility, {"accessibility"},
       "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
      {"input monitoring", &SupportSession::requestInputMonitoring, {},
       "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    makeSession();  // both granted: the page still opens, and the flags stay as they are
    QSignalSpy screenSpy(session_.get(), &SupportSession::screenGrantedChanged);
    // The system's answer changes after the session has read it. If a request refreshed the
    // permissions by itself, screenGranted() would turn false and the spy would count one signal.
    permissions_->screen = false;
    (session_.get()->*row.request)();
    // Input monitoring expects an empty list: for it there is no system request, just the settings
    // page.
    EXPECT_EQ(permissions_->requests, row.systemRequests);
    ASSERT_EQ(permissions_->openedPages.size(), 1);
    EXPECT_EQ(permissions_->openedPages.front().toString(QUrl::FullyEncoded), QString::fromLatin1(row.page));
    EXPECT_TRUE(session_->screenGranted());
    EXPECT_EQ(screenSpy.count(), 0);
  }
}

}  // namespace
}  // namespace korventa

namespace korventa {
namespace {

// The interval comes from "support.reconfirmMinutes" (30 when absent or unusable, 0 = never), measured on
// Qt's clock from the start of the remote session.
TEST_F(SessionTest, ReconfirmationIsDueAfterTheConfiguredMinutes) {
  struct Row {
    std::optional<QString> setting;
    // Empty when the question is never due, which is what the setting 0 stands for.
    std::optional<std::chrono::minutes> dueAfter;
  };
  // Negative, non-numeric, fractional and far too large values fall back to 30 minutes instead of
  // turning the question off. Only a real 0 does that.
  const Row rows[] = {
      {std::nullopt, 30min}, {QStringLiteral("30"), 30min}, {QStringLiteral("5"), 5min},
      {QStringLiteral("0"), std::nullopt}, {QStringLiteral("-5"), 30min}, {QStringLiteral("abc"), 30min},
      {QStringLiteral("1.5"), 30min}, {QStringLiteral("99999999"), 30min},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting.value_or(QStringLiteral("<absent>")).toStdString());
    reconfirmMinutesValue_ = row.setting;
    makeSession();
    running("s1");
    ASSERT_EQ(session_->phase(), Phase::connected);
    EXPECT_NE(session_->sessionStartedAtMs(), 0);
    EXPECT_FALSE(session_->reconfirmPending());
    const auto due = session_->reconfirmDueIn();
    // Fatal, because the bounds below read both optionals once `due` holds a value. With `due` set
    // and dueAfter empty, reading the latter would be undefined.
    ASSERT_EQ(due.has_value(), row.dueAfter.has_value());
    if (due) {
      EXPECT_LE(*due, std::chrono::milliseconds(*row.dueAfter));
      // Time passes between the start and this check, so the remainder is a little below the
      // interval. For the setting "5" it must lie above 295 s and not exceed 300 s.
      EXPECT_GT(*due, std::chrono::milliseconds(*row.dueAfter) - 5s);
    }
    session_->hangup();
    EXPECT_EQ(session_->reconfirmDueIn(), std::nullopt);
    EXPECT_EQ(session_->sessionStartedAtMs(), 0);
  }
}

// Asked once the interval has passed (the window is flagged); "Fortsetzen" keeps the session and asks
// again after the same interval; silence for the answer time ends it as a hang-up.
TEST_F(SessionTest, ReconfirmationContinuesOnAnswerAndHangsUpOnSilence) {
  const auto hangupOf = [](const char* s) { return compact({{"type", "hangup"}, {"sessionId", s}}); };
  reconfirmMinutesValue_ = QStringLiteral("30");
  reconfirmMinute_ = 20ms;  // 30 "minutes" = 600 ms

  makeSession();
  running("s1");
  sentSinceMark();
  server_->clearReceived();
  // The connection request itself has already called for attention. Without clearing, its two
  // calls would stand before those of the question.
  attention_->calls.clear();
  ASSERT_TRUE(waitUntil([&] { return session_->reconfirmPending(); }));
  EXPECT_EQ(attention_->calls, (QStringList{QStringLiteral("attention"), QStringLiteral("activate")}));
  const auto answerDue = session_->reconfirmDueIn();
  ASSERT_TRUE(answerDue);
  // Once the question is shown, reconfirmDueIn() no longer counts down the interval but the time
  // left to answer. The interval is 600 ms here, so a value above 55 s can only be the answer
  // time.
  EXPECT_GT(*answerDue, 55s);  // the answer time: 60 s
  session_->continueSession();
  EXPECT_FALSE(session_->reconfirmPending());
  EXPECT_EQ(session_->phase(), Phase::connected);
  EXPECT_TRUE(session_->sessionRunning());
  EXPECT_EQ(peers_.at(0)->stops, 0);
  ASSERT_TRUE(session_->reconfirmDueIn());
  // The wait starts over with the ordinary interval: 30 "minutes" of 20 ms are at most 600 ms. Had
  // the answer time stayed in force, close to 60 s would remain.
  EXPECT_LE(*session_->reconfirmDueIn(), 600ms);
  EXPECT_TRUE(sentSinceMark().isEmpty());
  ASSERT_TRUE(waitUntil([&] { return session_->reconfirmPending(); }));  // asked again

  reconfirmAnswerTime_ = 300ms;
  // The shorter answer time takes effect only in a new session. makeSession() also empties peers_,
  // so index 0 further down is the peer of s2.
  makeSession();
  running("s2");
  sentSinceMark();
  server_->clearReceived();
  ASSERT_TRUE(waitUntil([&] { return session_->reconfirmPending(); }));
  // Nobody answers, so this takes about 600 ms until the question and another 300 ms of silence.
  ASSERT_TRUE(waitUntil([&] { return session_->phase() == Phase::ready; }));
  EXPECT_FALSE(session_->reconfirmPending());
  EXPECT_FALSE(session_->sessionRunning());
  EXPECT_EQ(peers_.at(0)->stops, 1);
  // The person sees that the answer was missing, while the server receives the same hangup message
  // as for one made by hand.
  EXPECT_EQ(statusOf(*session_), (Status{SessionStatus::noAnswer, {}}));
  EXPECT_EQ(sentSinceMark(), QStringList{hangupOf("s2")});
}

// At its end a remote session tells the server what moved (counts only for the chat and the clipboard)
// and leaves an entry in the person's history; neither holds a word of the chat or the clipboard.
TEST_F(SessionTest, AtTheEndTheServerLearnsWhatMovedAndTheHistoryKeepsItWithoutContent) {
  makeSession();
  running("s1");
  auto peer = peers_.at(0);
  peer->onChannelOpen();
  // The texts share the word "Geheimwort", so a single search for it in the report and in the
  // history file covers the chat in both directions.
  peer->onSupporterMessage(QJsonObject{{"kind", "chat"}, {"text", "Geheimwort-Chat-1"}});
  peer->onSupporterMessage(QJsonObject{{"kind", "chat"}, {"text", "Geheimwort-Chat-2"}});
  EXPECT_EQ(session_->chat().send(QStringLiteral("Geheimwort-Antwort")), SessionChat::SendResult::sent);
  // The first argument is true for text that went to the person; the second is its size in bytes.
  // The report below lists 17 under toPerson and 4 under fromPerson.
  session_->clipboardTextMoved(true, 17);
  session_->clipboardTextMoved(false, 4);
  server_->clearReceived();
  session_->hangup();

  const QStringList sent = sentSinceMark(true);
  ASSERT_EQ(sent.size(), 2);
  EXPECT_EQ(sent.at(0), compact({{"type", "hangup"}, {"sessionId", "s1"}})) << "the end first: the report is for a session that has ended";
  // Parsed and checked field by field, so the test does not depend on further fields the report
  // may carry.
  const QJsonObject report = QJsonDocument::fromJson(sent.at(1).toUtf8()).object();
  EXPECT_EQ(report.value("type").toString(), "session-report");
  EXPECT_EQ(report.value("sessionId").toString(), "s1");
  EXPECT_EQ(report.value("chat").toObject(), (QJsonObject{{"toPerson", 2}, {"fromPerson", 1}}));
  EXPECT_EQ(report.value("clipboard").toObject(),
            (QJsonObject{{"toPerson", QJsonObject{{"count", 1}, {"bytes", 17}}},
                         {"fromPerson", QJsonObject{{"count", 1}, {"bytes", 4}}}}));
  EXPECT_FALSE(sent.at(1).contains("Geheimwort"));

  ASSERT_EQ(session_->history().size(), 1);
  const QVariantMap entry = session_->history().entries().first().toMap();
  EXPECT_EQ(entry.value("supporter").toString(), "Max");
  EXPECT_FALSE(entry.value("verified").toBool());
  EXPECT_GT(entry.value("startedAtMs").toLongLong(), 0);
  QFile file(dir_->filePath(QStringLiteral("data/history.json")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Reads the file itself, not the history object, because the promise about content concerns what
  // is stored on disk.
  const QByteArray stored = file.readAll();
  EXPECT_TRUE(stored.contains("\"Max\""));
  EXPECT_FALSE(stored.contains("Geheimwort"));

  // What moved in one session is not carried into the next; a request that never started leaves nothing;
  // a request in the middle of a session does not change who that session was with.
  server_->clearReceived();
  request("s2");
  session_->approve();
  startSession("s2");
  // Arrives while s2 is running and replaces the supporter on show. The entry for s2 must still
  // name Max, so the session has to remember whom it started with.
  request("s3", "Mallory");
  session_->deny();
  serverSends({{"type", "session-end"}, {"sessionId", "s2"}, {"reason", "Supporter hat die Verbindung beendet"}});
  const QStringList second = sentSinceMark(true);
  // value(0) gives an empty string when no report was sent. Parsing it yields an empty object, and
  // the checks below fail in an orderly way instead of reading past the list.
  const QJsonObject report2 = QJsonDocument::fromJson(second.filter("session-report").value(0).toUtf8()).object();
  EXPECT_EQ(report2.value("sessionId").toString(), "s2");
  EXPECT_EQ(report2.value("chat").toObject(), (QJsonObject{{"toPerson", 0}, {"fromPerson", 0}}));
  // One report for two requests: s2 ran, while s3 was denied before any start and has nothing to
  // report.
  EXPECT_EQ(second.filter("session-report").size(), 1);
  EXPECT_EQ(session_->history().size(), 2);
  // The newest entry stands first, as the checked session s4 shows further down, where first()
  // returns "Anna Berger".
  EXPECT_EQ(session_->history().entries().first().toMap().value("supporter").toString(), "Max");

  // A request the server checked is kept as checked, with the organisation.
  serverSends({{"type", "connection-request"}, {"sessionId", "s4"}, {"supporter", "Anna"}, {"verified", true},
               {"verifiedName", "Anna Berger"}, {"verifiedOrganisation", "Beispiel GmbH"}});
  session_->approve();
  startSession("s4");
  session_->hangup();
  ASSERT_EQ(session_->history().size(), 3);
  const QVariantMap checked = session_->history().entries().first().toMap();
  // The history keeps the name the server checked, not the "Anna" typed with the request.
  EXPECT_EQ(checked.value("supporter").toString(), "Anna Berger");
  EXPECT_EQ(checked.value("organisation").toString(), "Beispiel GmbH");
  EXPECT_TRUE(checked.value("verified").toBool());
}

}  // namespace
}  // namespace korventa
