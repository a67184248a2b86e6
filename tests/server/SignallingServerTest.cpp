// The signalling server as a whole, over real TLS WebSocket connections on 127.0.0.1.
#include "server/KorventaServer.h"
#include "server/TlsFrontDoor.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/ServerTestClient.h"
#include "tests/support/EventLoop.h"

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace korventa::server;
using korventa::test::ServerTestClient;
using korventa::test::pumpFor;
using korventa::test::httpsRequest;
using korventa::test::waitUntil;
using namespace std::chrono_literals;

namespace {

using korventa::test::Agent;
using SignallingServerTest = korventa::test::ServerFixture;

// Plays both ends of a support call against a running server: agents that register a device, and
// supporters that ask for it by ID and code. A request travels from "connect" through "waiting"
// and "connection-request" to "accept" or "reject", then "session-start", relayed "signal"
// messages and "session-end", and the tests check what either end receives at these points. That
// nothing happens is shown by waiting a short time for a message that must not come. Limits and
// lifetimes are shrunk before start() so that timed behaviour shows quickly, and the server's own
// counters confirm that sessions, agents and connections are released.
const QRegularExpression kNineDigits(QStringLiteral("^[0-9]{9}$"));
const QRegularExpression kSixDigits(QStringLiteral("^[0-9]{6}$"));

// Follows one ID across two servers on one state directory and shows how a requested ID is
// treated: kept when it is free, replaced when its owner is online, replaced when it is malformed.
// In the last two cases the agent is registered all the same, under another ID, so a client has to
// read its ID from the answer.
TEST_F(SignallingServerTest, RegisterAssignsAnIdThatSurvivesARestartAndRefusesIdsItMustNotKeep) {
  start();
  // Held in memory, because a restart that made a new CA would overwrite the file and leave
  // nothing to compare with.
  const QByteArray firstCa = [&] {
    QFile f(server_->caCertificatePath());
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }();
  // Only the ID string outlives the block. Both agents end with it, so their connections are gone
  // before the second server starts.
  QString id;
  {
    Agent a = registerAgent();
    EXPECT_TRUE(kNineDigits.match(a.deviceId).hasMatch()) << a.deviceId.toStdString();
    EXPECT_TRUE(kSixDigits.match(a.code).hasMatch()) << a.code.toStdString();
    id = a.deviceId;

    // While that agent is online, nobody else can claim its ID.
    Agent intruder = registerAgent({{"deviceId", id}});
    EXPECT_NE(intruder.deviceId, id);
    EXPECT_TRUE(kNineDigits.match(intruder.deviceId).hasMatch());

    // A second "register" on the same connection changes nothing.
    a.client->send({{"type", "register"}, {"name", "x"}, {"deviceId", "111111111"}});
    // next() gives an empty optional when no such message arrives in time. An answer here would
    // mean that a connection can change its ID after it has registered.
    EXPECT_FALSE(a.client->next("registered", 300ms).has_value());
  }

  // Restart on the same state directory: same CA, the agent keeps its ID.
  start();
  EXPECT_FALSE(server_->generatedCertificate());
  QFile ca(server_->caCertificatePath());
  ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
  EXPECT_EQ(ca.readAll(), firstCa);
  // The new server has never seen this agent connect, so it accepts the ID on the agent's word as
  // long as nobody online holds it.
  Agent back = registerAgent({{"deviceId", id}});
  EXPECT_EQ(back.deviceId, id);

  // IDs that are not nine ASCII digits are replaced by a fresh one.
  const QList<QJsonValue> malformed{QJsonValue("12345678"), QJsonValue("1234567890"), QJsonValue("12345678a"),
                                    QJsonValue("١٢٣٤٥٦٧٨٩"), QJsonValue(123456789), QJsonValue(QJsonValue::Null)};
  // The list breaks the format in one way at a time: eight digits, ten digits, a letter at the
  // end, nine Arabic-Indic digits that a Unicode-aware digit test would let through, a JSON
  // number, and null. The first agent is still online here, so its ID must not come back either.
  for (const QJsonValue& bad : malformed) {
    SCOPED_TRACE(QJsonDocument(QJsonArray{bad}).toJson(QJsonDocument::Compact).toStdString());
    Agent other = registerAgent({{"deviceId", bad}});
    EXPECT_TRUE(kNineDigits.match(other.deviceId).hasMatch());
    EXPECT_NE(other.deviceId, id);
    // toString() on a number or null gives an empty string, which differs from any ID, so the
    // comparison only says something for strings.
    if (bad.isString()) {
      EXPECT_NE(other.deviceId, bad.toString());
    }
  }
}

TEST_F(SignallingServerTest, CodeIsRenewedOnScheduleAndOnlyTheCurrentCodeIsAccepted) {
  ServerOptions o = options();
  // A renewal every second falls well inside the three seconds that the test waits for one.
  o.codeIntervalSeconds = 1;
  start(o);
  Agent a = registerAgent();
  const auto renewed = a.client->next("code", 3000ms);
  ASSERT_TRUE(renewed.has_value());
  const QString fresh = renewed->value("code").toString();
  EXPECT_TRUE(kSixDigits.match(fresh).hasMatch());
  EXPECT_NE(fresh, a.code);

  auto s = supporter();
  s->send(connectMessage(a, a.code));  // the superseded code
  const auto denied = s->next("denied");
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->value("reason").toString(), "invalid");
  // A wrong code must be settled between server and supporter; the person at the device is not to
  // be asked.
  EXPECT_FALSE(a.client->next("connection-request", 200ms).has_value());

  // Take whichever code is current right now (another renewal may have come in the meantime).
  QString current = fresh;
  while (const auto later = a.client->next("code", 0ms)) current = later->value("code").toString();
  s->send(connectMessage(a, current));
  EXPECT_TRUE(s->next("waiting").has_value());
  EXPECT_TRUE(a.client->next("connection-request").has_value());
}

// Counts failures from one address through both limits. Three wrong codes are answered "invalid",
// then guesses have to wait; the fourth and fifth are checked after such waits, and the fifth
// reaches maxFailuresPerAddress. "locked" answers do not count as failures: the test collects
// several of them and still gets its two further "invalid" answers.
TEST_F(SignallingServerTest, WrongCodesSlowThenLockTheirSourceButNeverTheDevice) {
  SignallingLimits limits;
  limits.freeGuesses = 2;
  limits.firstGuessDelay = 300ms;
  // With both delays equal the wait cannot grow from one failure to the next, so the polling
  // further down finishes within its five seconds.
  limits.maxGuessDelay = 300ms;
  limits.maxFailuresPerAddress = 5;
  limits.maxGuessesPerCode = 1000;  // the code stays, so the right one is known throughout
  start(options(), limits);
  Agent target = registerAgent();
  auto s = supporter();
  // The guess must be wrong for whatever code was drawn. For the code 000000 it becomes 000001,
  // for any other code 000000 will do.
  const QString wrong = target.code == "000000" ? "000001" : "000000";

  // Two free wrong codes, then a third that is still checked.
  const QList<QJsonObject> refusedAsInvalid{
      connectMessage(target, wrong),
      connectMessage(target, target.code + "0"),
      {{"type", "connect"}, {"deviceId", target.deviceId}, {"code", 123456}},  // not a string
  };
  // The second entry adds a digit, so 123456 is sent as 1234560 and would pass if only the first
  // six characters were compared. The third is a JSON number and counts as a wrong code too, which
  // is what brings the total to three.
  for (const QJsonObject& m : refusedAsInvalid) EXPECT_EQ(outcomeOf(answerTo(*s, m)), "invalid");
  // Now this address must wait, even with the right code and on a new connection; the answer says how long.
  auto second = supporter();
  for (ServerTestClient* from : {s.get(), second.get()}) {
    const QJsonObject answer = answerTo(*from, connectMessage(target, target.code));
    EXPECT_EQ(outcomeOf(answer), "locked");
    // The wait is at most 300 ms but is reported as 1, in whole seconds and rounded up. A 0 would
    // invite the client to try again at once and be refused.
    EXPECT_EQ(answer.value("retryAfter").toDouble(), 1);
  }
  EXPECT_FALSE(target.client->next("connection-request", 200ms).has_value());

  // The device is not locked: a logged-in supporter with the right code reaches it from the same address.
  auto anna = supporterAs(verifiedIdentity());
  EXPECT_EQ(outcomeOf(answerTo(*anna, connectMessage(target, target.code))), "waiting");
  ASSERT_TRUE(target.client->next("connection-request").has_value());
  anna->close();
  // Closing the socket withdraws the logged-in supporter's request. Waiting until the agent has
  // heard of it makes sure that the device is free again before the guessing goes on.
  ASSERT_TRUE(target.client->next("session-end").has_value());

  // Once the wait is over the next guess is checked; the fifth wrong code locks the address for minutes.
  for (int failures = 4; failures <= 5; ++failures) {
    QJsonObject answer;
    // The condition sends a guess each time it runs. While the 300 ms last it gets "locked",
    // pauses 100 ms and tries again, so a few rounds are normal. It has to stop at the first
    // "invalid", since another checked guess would already be the next failure.
    ASSERT_TRUE(waitUntil([&] {
      answer = answerTo(*s, connectMessage(target, wrong));
      if (outcomeOf(answer) == "invalid") return true;
      EXPECT_EQ(outcomeOf(answer), "locked");
      pumpFor(100ms);
      return false;
    }, 5000ms)) << "failure " << failures;
  }
  const QJsonObject locked = answerTo(*s, connectMessage(target, target.code));
  EXPECT_EQ(outcomeOf(locked), "locked");
  // More than 250 seconds cannot come from the guess delay, which is capped at 300 ms in this
  // test, so the answer must stem from the limit per address.
  EXPECT_GT(locked.value("retryAfter").toDouble(), 250);
  Agent other = registerAgent();
  EXPECT_EQ(outcomeOf(answerTo(*s, connectMessage(other, other.code))), "locked") << "every device, from this address";
}

// Compares the request as a whole object once the two varying keys are taken out. A key too many
// therefore fails as well, for instance a "verifiedName" sent along for somebody who was not
// checked.
TEST_F(SignallingServerTest, TheRequestSaysWhoAsksAndWhetherTheServerCheckedIt) {
  start();
  struct Case {
    const char* name;
    std::optional<SupporterIdentity> identity;  // nullopt: through the front door, not logged in
    QJsonObject expected;                        // the request's keys besides "type" and "sessionId"
  };
  // Makes the cleaned name longer than the limit. "Anna Berger " has 12 characters without its two
  // direction marks, so 52 of the 100 letters fit into 64. Cleaning has to come before cutting:
  // cut first, the marks would use up two places and only 62 characters would remain.
  const QString longName = QString(100, u'A');
  const Case cases[] = {
      {"not logged in", std::nullopt, {{"supporter", "Erika"}, {"verified", false}}},
      {"verified", verifiedIdentity(),
       {{"supporter", "Erika"}, {"verified", true}, {"verifiedName", "Anna Berger"},
        {"verifiedOrganisation", "Beispiel GmbH"}}},
      {"verified, no organisation", verifiedIdentity("aberger", "Anna Berger", ""),
       {{"supporter", "Erika"}, {"verified", true}, {"verifiedName", "Anna Berger"}}},
      // Kept names are cleaned like typed ones: no control or direction characters, at most 64.
      {"verified, names to clean", verifiedIdentity("aberger", QStringLiteral("Anna\u202E Berger\u2066 ") + longName, QStringLiteral("Bei\x07spiel")),
       {{"supporter", "Erika"}, {"verified", true}, {"verifiedName", ("Anna Berger " + longName).left(64)},
        {"verifiedOrganisation", "Beispiel"}}},
      {"verified without a display name: the login", verifiedIdentity("aberger", "", "Beispiel GmbH"),
       {{"supporter", "Erika"}, {"verified", true}, {"verifiedName", "aberger"},
        {"verifiedOrganisation", "Beispiel GmbH"}}},
      // Names on an identity the server did not check are never passed on as checked.
      {"names without the check", SupporterIdentity{false, "", "Microsoft Sicherheitsteam", "Microsoft"},
       {{"supporter", "Erika"}, {"verified", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a = registerAgent();
    auto s = c.identity ? supporterAs(*c.identity) : supporter();
    s->send(connectMessage(a, a.code, "Erika"));
    auto request = a.client->next("connection-request");
    ASSERT_TRUE(request.has_value());
    // The ID differs from run to run, so it is only checked for being there before it is removed
    // from the comparison.
    EXPECT_FALSE(request->value("sessionId").toString().isEmpty());
    request->remove("type");
    request->remove("sessionId");
    EXPECT_EQ(*request, c.expected) << QJsonDocument(*request).toJson().toStdString();
  }
}

// Walks through one session and probes around its borders: a signal before the agent accepts,
// signals in both directions afterwards, a payload of the wrong type, and a signal after the
// hangup. The supporter's connection stays open throughout, so it is the state of the session that
// decides what is relayed.
TEST_F(SignallingServerTest, AcceptedRequestStartsTheSessionRelaysSignalsAndEndsOnAgentHangup) {
  ServerOptions o = options();
  // One entry carries credentials and one does not. Comparing the whole array at both ends shows
  // that order, username and credential arrive unchanged.
  o.iceServers = QJsonArray{QJsonObject{{"urls", "stun:127.0.0.1:3478"}},
                            QJsonObject{{"urls", "turn:127.0.0.1:3478"}, {"username", "u"}, {"credential", "p"}}};
  start(o);
  Agent a = registerAgent();
  auto s = supporter();
  // The bell character vanishes without leaving a gap and the outer spaces are trimmed, while the
  // space between the names stays.
  s->send(connectMessage(a, a.code, QStringLiteral("  Erika\u0007 Muster  ")));

  const auto request = a.client->next("connection-request");
  ASSERT_TRUE(request.has_value());
  const QString id = request->value("sessionId").toString();
  // Both ends name the session by this ID in later messages, so it has to be long enough not to be
  // guessed.
  EXPECT_GE(id.size(), 32);
  EXPECT_EQ(request->value("supporter").toString(), "Erika Muster");
  const auto waiting = s->next("waiting");
  ASSERT_TRUE(waiting.has_value());
  // Both ends must be told the same ID, or neither could address the other's session.
  EXPECT_EQ(waiting->value("sessionId").toString(), id);

  // Signals before the start are not relayed.
  s->send({{"type", "signal"}, {"sessionId", id}, {"data", QJsonObject{{"early", true}}}});
  EXPECT_FALSE(a.client->next("signal", 200ms).has_value());

  const QString usedCode = a.code;
  a.client->send({{"type", "accept"}, {"sessionId", id}});
  const auto agentStart = a.client->next("session-start");
  ASSERT_TRUE(agentStart.has_value());
  EXPECT_EQ(agentStart->value("sessionId").toString(), id);
  // The agent answers, so the WebRTC offer has to come from the supporter, and the test sends it
  // from that side below.
  EXPECT_EQ(agentStart->value("role").toString(), "answerer");
  EXPECT_EQ(agentStart->value("iceServers").toArray(), o.iceServers);
  const auto supporterStart = s->next("session-start");
  ASSERT_TRUE(supporterStart.has_value());
  EXPECT_EQ(supporterStart->value("sessionId").toString(), id);
  EXPECT_EQ(supporterStart->value("iceServers").toArray(), o.iceServers);
  // The code that opened the session is retired at once.
  const auto renewed = a.client->next("code");
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(renewed->value("code").toString(), usedCode);

  const QJsonObject offer{{"sdp", QJsonObject{{"type", "offer"}, {"sdp", "v=0\r\n"}}}};
  s->send({{"type", "signal"}, {"sessionId", id}, {"data", offer}});
  auto relayed = a.client->next("signal");
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(relayed->value("sessionId").toString(), id);
  EXPECT_EQ(relayed->value("data").toObject(), offer);

  // A null "sdpMid" must arrive as null. The server passes "data" on as it is, and comparing the
  // whole object would show a key that was dropped or rewritten on the way.
  const QJsonObject candidate{{"candidate", QJsonObject{{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"},
                                                        {"sdpMLineIndex", 0},
                                                        {"sdpMid", QJsonValue::Null}}}};
  a.client->send({{"type", "signal"}, {"sessionId", id}, {"data", candidate}});
  relayed = s->next("signal");
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(relayed->value("data").toObject(), candidate);

  // A payload that is not an object is not relayed.
  a.client->send({{"type", "signal"}, {"sessionId", id}, {"data", "text"}});
  EXPECT_FALSE(s->next("signal", 200ms).has_value());

  a.client->send({{"type", "hangup"}, {"sessionId", id}});
  const auto end = s->next("session-end");
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->value("sessionId").toString(), id);
  EXPECT_EQ(end->value("reason").toString(), "agent-hangup");
  // The session is gone: its ID carries nothing any more.
  s->send({{"type", "signal"}, {"sessionId", id}, {"data", offer}});
  EXPECT_FALSE(a.client->next("signal", 200ms).has_value());
  // A silent relay could also mean that a dead session is still stored, so the count is checked as
  // well.
  EXPECT_EQ(server_->signalling()->sessionCount(), 0);
}

TEST_F(SignallingServerTest, ARefusalRenewsTheCodeSoTheRefusedRequesterCannotAskAgainWithIt) {
  start();
  Agent a = registerAgent();
  // Being logged in lifts the wait after wrong codes but not this rule, so both kinds of supporter
  // go through the same steps.
  for (const bool loggedIn : {false, true}) {
    SCOPED_TRACE(loggedIn ? "logged in" : "not logged in");
    auto s = loggedIn ? supporterAs(verifiedIdentity()) : supporter();
    s->send(connectMessage(a, a.code));
    const auto request = a.client->next("connection-request");
    ASSERT_TRUE(request.has_value());
    a.client->send({{"type", "reject"}, {"sessionId", request->value("sessionId")}});
    const auto rejected = s->next("rejected");
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ(rejected->value("sessionId"), request->value("sessionId"));
    EXPECT_FALSE(a.client->next("session-start", 200ms).has_value());
    const auto renewed = a.client->next("code");
    ASSERT_TRUE(renewed.has_value()) << "the agent shows the new code";
    // The agent is handed the new code without an explanation attached to it.
    EXPECT_FALSE(renewed->contains("reason"));
    EXPECT_NE(renewed->value("code").toString(), a.code);

    // The old code is refused, again and again, and the person is not asked.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(outcomeOf(answerTo(*s, connectMessage(a, a.code))), "invalid");
    EXPECT_FALSE(a.client->next("connection-request", 200ms).has_value());
    // The agent is shared by both rounds. Without this step the second supporter would send the
    // retired code and no request would reach the device.
    a.code = renewed->value("code").toString();
  }
}

TEST_F(SignallingServerTest, RejectedRequestIsReportedAndTheDeviceCanBeAskedAgainWithTheNewCode) {
  start();
  Agent a = registerAgent();
  auto s = supporter();
  s->send(connectMessage(a, a.code));
  const auto request = a.client->next("connection-request");
  ASSERT_TRUE(request.has_value());
  a.client->send({{"type", "reject"}, {"sessionId", request->value("sessionId")}});
  ASSERT_TRUE(s->next("rejected").has_value());
  const auto renewed = a.client->next("code");
  ASSERT_TRUE(renewed.has_value());
  a.code = renewed->value("code").toString();

  s->send(connectMessage(a, a.code));
  const auto again = a.client->next("connection-request");
  ASSERT_TRUE(again.has_value());
  // A new request gets a new ID, so a late answer to the refused one cannot touch it.
  EXPECT_NE(again->value("sessionId"), request->value("sessionId"));

  // "Ablehnen" can still arrive after "accept" went out: the started session ends on both sides.
  a.client->send({{"type", "accept"}, {"sessionId", again->value("sessionId")}});
  ASSERT_TRUE(s->next("session-start").has_value());
  // The session has already started, so this "reject" ends it instead of refusing it: the
  // supporter gets "session-end" rather than "rejected", and the agent, which sent the message, is
  // told as well.
  a.client->send({{"type", "reject"}, {"sessionId", again->value("sessionId")}});
  const auto supporterEnd = s->next("session-end");
  ASSERT_TRUE(supporterEnd.has_value());
  EXPECT_EQ(supporterEnd->value("reason").toString(), "agent-rejected");
  const auto agentEnd = a.client->next("session-end");
  ASSERT_TRUE(agentEnd.has_value());
  EXPECT_EQ(agentEnd->value("sessionId"), again->value("sessionId"));
  // The two ends get different texts for the same event: the supporter a fixed keyword such as
  // "agent-rejected", the agent a German sentence.
  EXPECT_EQ(agentEnd->value("reason").toString(), "Anfrage abgelehnt");
}

// Crosses two ways of leaving with two states, a started session and an unanswered request. The
// agent's text tells a deliberate hangup from a lost connection, and a hangup also reads
// differently before and after the start; a closed socket reads the same in both states.
TEST_F(SignallingServerTest, SupporterLeavingEndsTheRequestOrSessionOnTheAgentSide) {
  struct Case {
    const char* name;
    bool started;
    bool closeSocket;  // leave by closing the WebSocket instead of sending "hangup"
    const char* reason;
  };
  const Case cases[] = {
      {"hangup in session", true, false, "Supporter hat die Verbindung beendet"},
      // A closed socket is a page that was closed or reloaded, or a lost network: not a decision.
      {"socket closed in session", true, true, "Supporter ist nicht mehr verbunden"},
      {"hangup while waiting", false, false, "Supporter hat die Anfrage zurückgezogen"},
      {"socket closed while waiting", false, true, "Supporter ist nicht mehr verbunden"},
  };
  start();
  Agent a = registerAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = supporter();
    QString id;
    if (c.started) {
      // Accepting retires the code, so a.code has to be current again after this call; the waiting
      // cases later in the table send it as it stands.
      id = startSession(a, *s);
    } else {
      // A withdrawn request does not use up the code. The fourth case sends the same code as the
      // third, unlike after a refusal, where the old one is dead.
      s->send(connectMessage(a, a.code));
      const auto request = a.client->next("connection-request");
      ASSERT_TRUE(request.has_value());
      id = request->value("sessionId").toString();
    }
    ASSERT_FALSE(id.isEmpty());
    // A hangup is confirmed to the supporter who sent it. After a closed socket there is no
    // connection left on which to look for that message.
    if (c.closeSocket) {
      s->close();
    } else {
      s->send({{"type", "hangup"}, {"sessionId", id}});
      const auto own = s->next("session-end");
      ASSERT_TRUE(own.has_value());
      EXPECT_EQ(own->value("reason").toString(), "supporter-hangup");
    }
    const auto end = a.client->next("session-end");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->value("sessionId").toString(), id);
    EXPECT_EQ(end->value("reason").toString(), QString::fromUtf8(c.reason));
    // Also holds back the next round, which uses the same agent: a device that still has a session
    // answers "busy".
    EXPECT_TRUE(waitUntil([&] { return server_->signalling()->sessionCount() == 0; }));
  }
}

TEST_F(SignallingServerTest, UnansweredRequestExpiresOnBothSidesAndTheDeviceCanBeAskedAgain) {
  ServerOptions o = options();
  // Short enough to watch a request expire, yet ample for startSession() further down, which has
  // to be answered within the same 300 ms.
  o.requestLifetime = 300ms;
  start(o);
  Agent a = registerAgent();
  auto s = supporter();
  s->send(connectMessage(a, a.code));
  const auto request = a.client->next("connection-request");
  ASSERT_TRUE(request.has_value());
  const QString id = request->value("sessionId").toString();
  const auto agentEnd = a.client->next("session-end", 3000ms);
  ASSERT_TRUE(agentEnd.has_value());
  EXPECT_EQ(agentEnd->value("sessionId").toString(), id);
  EXPECT_EQ(agentEnd->value("reason").toString(), "Anfrage abgelaufen");
  const auto supporterEnd = s->next("session-end", 1000ms);
  ASSERT_TRUE(supporterEnd.has_value());
  EXPECT_EQ(supporterEnd->value("reason").toString(), "request-expired");
  EXPECT_EQ(server_->signalling()->sessionCount(), 0);
  // An "accept" after the expiry starts nothing.
  a.client->send({{"type", "accept"}, {"sessionId", id}});
  EXPECT_FALSE(s->next("session-start", 200ms).has_value());

  // A request that is answered in time does not expire later: the session outlives the lifetime.
  auto second = supporter();
  const QString started = startSession(a, *second);
  ASSERT_FALSE(started.isEmpty());
  // Twice the request's lifetime. An expiry timer that was left running after "accept" would end
  // the session within this wait.
  EXPECT_FALSE(a.client->next("session-end", 600ms).has_value());
  EXPECT_EQ(server_->signalling()->sessionCount(), 1);
}

TEST_F(SignallingServerTest, AgentGoingOfflineEndsTheSupportersSessionAndFreesItsId) {
  start();
  Agent a = registerAgent();
  auto s = supporter();
  const QString id = startSession(a, *s);
  ASSERT_FALSE(id.isEmpty());
  const QString deviceId = a.deviceId;
  a.client->close();
  const auto end = s->next("session-end");
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->value("sessionId").toString(), id);
  EXPECT_EQ(end->value("reason").toString(), "agent-offline");
  // The same agent coming back gets its ID again.
  EXPECT_TRUE(waitUntil([&] { return server_->signalling()->onlineAgents() == 0; }));
  // The claim waits until no agent is counted as online. Sent earlier, it could meet the old
  // connection and be given a different ID.
  Agent back = registerAgent({{"deviceId", deviceId}});
  EXPECT_EQ(back.deviceId, deviceId);
}

// Sets up a running session and, next to it, a request that is still waiting, so that a stray
// "accept" or "reject" has something it could wrongly act on. The senders are the other agent, the
// other supporter and a supporter with no session at all.
TEST_F(SignallingServerTest, SessionIdsAreHonouredOnlyFromTheTwoEndsOfTheirSession) {
  start();
  Agent a1 = registerAgent();
  Agent a2 = registerAgent();
  auto s1 = supporter();
  auto s2 = supporter();
  const QString id1 = startSession(a1, *s1);
  ASSERT_FALSE(id1.isEmpty());
  s2->send(connectMessage(a2, a2.code));
  const auto request2 = a2.client->next("connection-request");
  ASSERT_TRUE(request2.has_value());
  const QString id2 = request2->value("sessionId").toString();
  // Takes "waiting" out of the queue, because this client's pending messages must be empty later
  // on.
  ASSERT_TRUE(s2->next("waiting").has_value());
  auto outsider = supporter();

  const QJsonObject data{{"sdp", QJsonObject{{"type", "offer"}, {"sdp", "spoofed"}}}};
  // Each of these names a session that the sender is not part of.
  s2->send({{"type", "signal"}, {"sessionId", id1}, {"data", data}});
  s2->send({{"type", "hangup"}, {"sessionId", id1}});
  outsider->send({{"type", "signal"}, {"sessionId", id1}, {"data", data}});
  outsider->send({{"type", "hangup"}, {"sessionId", id1}});
  a2.client->send({{"type", "signal"}, {"sessionId", id1}, {"data", data}});
  a2.client->send({{"type", "hangup"}, {"sessionId", id1}});
  a1.client->send({{"type", "accept"}, {"sessionId", id2}});  // someone else's pending request
  a1.client->send({{"type", "reject"}, {"sessionId", id2}});
  outsider->send({{"type", "accept"}, {"sessionId", id2}});  // supporters cannot accept
  // Gives the server time to handle all nine messages; an empty queue checked at once would prove
  // nothing.
  pumpFor(300ms);
  for (ServerTestClient* c : {a1.client.get(), s1.get(), s2.get(), outsider.get()}) {
    for (const QJsonObject& m : c->pending()) {
      ADD_FAILURE() << "unexpected " << QJsonDocument(m).toJson(QJsonDocument::Compact).toStdString();
    }
  }
  // The second agent is asked only about "session-start", the message it would get if one of the
  // foreign "accept" messages had counted.
  EXPECT_FALSE(a2.client->next("session-start", 0ms).has_value());
  // A waiting request counts as a session: one is running and one is unanswered, and neither the
  // foreign "hangup" nor the "reject" has removed one.
  EXPECT_EQ(server_->signalling()->sessionCount(), 2);

  // A third supporter with the right code cannot reach a device that is in a session.
  outsider->send(connectMessage(a1, a1.code));
  const auto busy = outsider->next("denied");
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->value("reason").toString(), "busy");

  // The real session still works.
  s1->send({{"type", "signal"}, {"sessionId", id1}, {"data", data}});
  const auto relayed = a1.client->next("signal");
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(relayed->value("data").toObject(), data);
}

TEST_F(SignallingServerTest, BadInputIsDroppedOrClosedWithoutDisturbingAnotherSession) {
  SignallingLimits limits;
  // One junk connection sends 13 messages: ten texts, a binary frame, an "accept" and a valid
  // message at the end. That stays below 50, so none is closed for its rate, while the flood of up
  // to 500 goes far beyond it.
  limits.messageBurst = 50;
  start(options(), limits);
  Agent a = registerAgent();
  auto s = supporter();
  const QString id = startSession(a, *s);
  ASSERT_FALSE(id.isEmpty());

  // Junk that is ignored: the connection stays open and still works afterwards.
  const QStringList ignored{"not json", "[1,2,3]", "\"text\"", "{}", "{\"type\":42}", "{\"type\":\"Register\"}",
                            "{\"type\":\"unknown\"}", "{\"type\":\"signal\",\"sessionId\":[1],\"data\":{}}",
                            "{\"type\":\"connect\",\"deviceId\":null}", QString(2000, u'{')};
  for (const char* path : {kAgentPath, kSupporterPath}) {
    auto junk = open(path);
    for (const QString& text : ignored) junk->sendText(text);
    junk->sendBinary(QByteArray(100, '\x01'));
    // An agent that has not registered cannot act.
    junk->send({{"type", "accept"}, {"sessionId", id}});
    pumpFor(200ms);
    EXPECT_TRUE(junk->isOpen()) << path;
    // Compares the text. Two plain C strings joined by == would compare their addresses.
    if (QLatin1String(path) == QLatin1String(kAgentPath)) {
      // An open socket does not yet show that the server still listens to it, so a valid message
      // has to get its usual answer.
      junk->send({{"type", "register"}, {"name", "n"}});
      EXPECT_TRUE(junk->next("registered").has_value());
    } else {
      junk->send({{"type", "connect"}, {"deviceId", "123"}, {"code", "1"}});
      EXPECT_TRUE(junk->next("denied").has_value());
    }
  }

  // Connections that are closed: an oversized message, and a flood.
  auto big = open(kSupporterPath);
  // 71,680 characters of one byte each in a single message, which is over the size the server
  // takes.
  big->sendText(QString(70 * 1024, u'a'));
  EXPECT_TRUE(big->waitClosed());
  auto flood = open(kAgentPath);
  for (int i = 0; i < 500 && flood->isOpen(); ++i) flood->sendText("{\"type\":\"noise\"}");
  EXPECT_TRUE(flood->waitClosed());
  // A plain-text HTTP request on the TLS port gets nowhere, and the server carries on.
  {
    QTcpSocket plain;
    QObject::connect(&plain, &QTcpSocket::connected, [&] { plain.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); });
    plain.connectToHost(QHostAddress::LocalHost, server_->port());
    // connectToHost() leaves the unconnected state at once, so finding the socket in it again
    // means that the connection was made and ended, or failed.
    EXPECT_TRUE(waitUntil([&] { return plain.state() == QAbstractSocket::UnconnectedState; }, 5000ms));
  }

  // The session in progress is untouched.
  const QJsonObject data{{"candidate", QJsonObject{{"candidate", "c"}, {"sdpMLineIndex", 0}}}};
  s->send({{"type", "signal"}, {"sessionId", id}, {"data", data}});
  const auto relayed = a.client->next("signal");
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(relayed->value("data").toObject(), data);
  EXPECT_TRUE(a.client->isOpen());
  EXPECT_TRUE(s->isOpen());
}

// A client frame: text, final, masked as clients must.
QByteArray maskedTextFrame(const QByteArray& payload) {
  // Builds the frame by hand: 0x81 is the final text frame, then the mask bit with the length, the
  // four mask bytes and the masked payload. "Hi" becomes 81 82 11 22 33 44 59 4B, since 0x48 ^
  // 0x11 is 0x59 and 0x69 ^ 0x22 is 0x4B. The length has seven bits, and 126 and 127 announce a
  // longer length field, hence the limit.
  QByteArray frame;
  frame.append(char(0x81));
  frame.append(char(0x80 | payload.size()));  // payloads under 126 bytes only
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (qsizetype i = 0; i < payload.size(); ++i) frame.append(char(payload[i] ^ mask[i % 4]));
  return frame;
}

// Uses a bare TLS socket for the silent peer, because QWebSocket answers pings by itself and could
// not play the part. An ordinary agent first obtains a valid ID and leaves, so the silent peer can
// register with it.
TEST_F(SignallingServerTest, SilentConnectionsAreDroppedAndFreeTheirDeviceId) {
  SignallingLimits limits;
  limits.keepAliveInterval = 100ms;
  start(options(), limits);
  Agent first = registerAgent();
  const QString id = first.deviceId;
  first.client->close();
  ASSERT_TRUE(waitUntil([&] { return server_->signalling()->onlineAgents() == 0; }));

  // A peer that completes the handshake, registers with the ID and then never answers a ping.
  QSslSocket silent;
  QFile f(server_->caCertificatePath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(QSslCertificate::fromData(f.readAll(), QSsl::Pem));
  silent.setSslConfiguration(tls);
  QByteArray received;
  QObject::connect(&silent, &QIODevice::readyRead, [&] { received += silent.readAll(); });
  QObject::connect(&silent, &QSslSocket::encrypted, [&] {
    silent.write("GET /korventa-support/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
  });
  silent.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server_->port());
  ASSERT_TRUE(waitUntil([&] { return received.contains("\r\n\r\n"); }));
  ASSERT_TRUE(received.startsWith("HTTP/1.1 101"));
  // With a nine-digit ID the message is 53 bytes long, well within what maskedTextFrame() can
  // describe.
  silent.write(maskedTextFrame(R"({"type":"register","name":"s","deviceId":")" + id.toUtf8() + R"("})"));
  // Frames from a server are not masked, so the ID in the "registered" answer can be found as
  // plain bytes in what was received.
  ASSERT_TRUE(waitUntil([&] { return received.contains(id.toUtf8()); }));
  EXPECT_EQ(server_->signalling()->onlineAgents(), 1);

  // A live client answers the pings and stays; the silent one is dropped and its ID is free again.
  auto live = supporter();
  EXPECT_TRUE(waitUntil([&] { return silent.state() == QAbstractSocket::UnconnectedState; }, 3000ms));
  // The live client is a supporter and does not count as an agent. Zero therefore means that the
  // registration is gone along with the socket.
  EXPECT_EQ(server_->signalling()->onlineAgents(), 0);
  EXPECT_TRUE(live->isOpen());
  Agent back = registerAgent({{"deviceId", id}});
  EXPECT_EQ(back.deviceId, id);
}

TEST_F(SignallingServerTest, ConsoleIsServedOverHttpsAndNothingOutsideIt) {
  start();
  const QByteArray index = httpsRequest(server_->port(), server_->caCertificatePath(),
                                        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(index.startsWith("HTTP/1.1 200 OK\r\n")) << index.left(200).toStdString();
  EXPECT_TRUE(index.contains("Content-Type: text/html; charset=utf-8"));
  EXPECT_TRUE(index.contains("Content-Security-Policy:"));
  EXPECT_TRUE(index.contains("console.js"));

  struct Case {
    QByteArray request;
    QByteArray status;
  };
  // The way out of the console directory is tried with plain dots, encoded dots and an encoded
  // slash, because a check made before decoding would miss the last two. The path decides before
  // the upgrade does: the WebSocket path without an upgrade gives 426, an upgrade on another path
  // 404.
  const Case cases[] = {
      {"GET /console.js HTTP/1.1\r\n\r\n", "200"},
      {"HEAD /console.css HTTP/1.1\r\n\r\n", "200"},
      {"GET /../CMakeLists.txt HTTP/1.1\r\n\r\n", "404"},
      {"GET /%2e%2e/CMakeLists.txt HTTP/1.1\r\n\r\n", "404"},
      {"GET /..%2fCMakeLists.txt HTTP/1.1\r\n\r\n", "404"},
      {"GET /missing.html HTTP/1.1\r\n\r\n", "404"},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "405"},
      {"GET /korventa-support/ws HTTP/1.1\r\n\r\n", "426"},
      {"GET /elsewhere HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "404"},
      {"BROKEN\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nX: " + QByteArray(9000, 'a') + "\r\n\r\n", "431"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.left(60).toStdString());
    const QByteArray response = httpsRequest(server_->port(), server_->caCertificatePath(), c.request);
    EXPECT_TRUE(response.startsWith("HTTP/1.1 " + c.status)) << response.left(100).toStdString();
  }
  // WebSocket connections count while open and are released when they end.
  {
    auto agent = open(kAgentPath);
    auto supporterClient = supporter();
    EXPECT_EQ(server_->frontDoor()->openConnections(), 2);
  }
  // The clients are gone, but the server's side only notices through events. Objects given to
  // deleteLater() are not destroyed by pumping events outside a running event loop, so they are
  // flushed on each round; otherwise the count could stay above zero.
  EXPECT_TRUE(waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // as the server's event loop would
    return server_->frontDoor()->openConnections() == 0;
  })) << server_->frontDoor()->openConnections();
}

}  // namespace
