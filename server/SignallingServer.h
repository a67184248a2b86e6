#pragma once
// The signalling core: agents register on their WebSocket and get a device ID and a rotating security
// code; supporters ask for a device with ID and code; the server pairs the two ends of a session and
// relays their signal payloads. A session ID is honoured only from the two connections of that
// session, and each device takes part in at most one request or session at a time.
//
// Agent messages are those the agent speaks ("register", "accept", "reject", "hangup", "signal" in;
// "registered", "code", "connection-request", "session-start", "signal", "session-end" out).
// "code" carries "reason": "guesses" when the code was renewed because too many wrong codes were tried.
// The code is also renewed when a session starts and when the person refuses a request, so that the
// refused requester cannot ask again with it.
// Supporter messages, in: {"type":"connect","deviceId","code","name"}, {"type":"signal","sessionId",
// "data"}, {"type":"hangup","sessionId"}; out: "waiting" {sessionId, deviceId}, "denied" {reason:
// "invalid" | "locked" (with "retryAfter" seconds) | "busy"}, "rejected" {sessionId}, "session-start"
// {sessionId, iceServers}, "signal" {sessionId, data}, "session-end" {sessionId, reason:
// "agent-hangup" | "agent-offline" | "agent-rejected" | "supporter-hangup" | "request-expired" |
// "server-shutdown"}.
// A "hangup" while the request is still waiting withdraws it; a request that nobody answers within
// requestLifetime ends on both sides.

#include "server/FailureLimiter.h"
#include "server/GuessLimiter.h"
#include "server/MessageBudget.h"
#include "server/MonotonicClock.h"
#include "server/SignallingEvent.h"
#include "server/SupporterIdentity.h"
#include "server/audit/AuditEvent.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWebSocket>

#include <chrono>
#include <functional>
#include <memory>
#include <unordered_map>

namespace korventa::server {

class DeviceStore;
class NodeBus;
class SharedGuesses;

struct SignallingLimits {
  qint64 maxMessageBytes = 64 * 1024;   // larger messages close the connection
  double messageBurst = 100;            // messages one connection may send at once …
  double messagesPerSecond = 20;        // … and on average; more closes the connection
  // Wrong codes slow and lock their source, never the device: a supporter who is not logged in counts
  // as its client address (shared behind NAT), a logged-in one as its account. After `freeGuesses`
  // wrong codes within guessDelayWindow each further one makes the source wait, from firstGuessDelay
  // doubling up to maxGuessDelay.
  int freeGuesses = 3;
  std::chrono::milliseconds firstGuessDelay{1'000};
  std::chrono::milliseconds maxGuessDelay{60'000};
  std::chrono::milliseconds guessDelayWindow{900'000};
  int maxFailuresPerAddress = 10;       // wrong codes within failureWindow that lock an address …
  int maxFailuresPerAccount = 10;       // … or an account
  std::chrono::milliseconds failureWindow{60'000};
  std::chrono::milliseconds lockout{300'000};
  // Slow guessing, counted over hours: from one address …
  int maxSlowFailuresPerAddress = 30;
  // … and from one account.
  int maxSlowFailuresPerAccount = 30;
  std::chrono::milliseconds slowFailureWindow{6 * 3'600'000};
  std::chrono::milliseconds slowLockout{3'600'000};
  // Failed connects against one code, from all sources together: at this many the code is renewed (and
  // the agent told why), so no code ever faces more guesses than this.
  int maxGuessesPerCode = 10;
  std::chrono::milliseconds keepAliveInterval{10'000};  // ping period; silent for 3 periods = gone
  int maxNameLength = 64;               // supporter display names are cut to this
  // Open WebSockets of each kind, in total and from one address. Supporters get a small share, so the
  // rest of the front door's connections stay free for agents.
  int maxAgents = 1024;
  int maxAgentsPerAddress = 32;
  int maxSupporters = 256;
  int maxSupportersPerAddress = 8;
  std::chrono::milliseconds registerTimeout{10'000};      // an agent must register within this
  std::chrono::milliseconds supporterIdleTimeout{5'000};  // a supporter without request or session goes
  int maxNewIdsPerAddress = 30;         // new device IDs one address may get within newIdWindow
  std::chrono::milliseconds newIdWindow{3'600'000};
  // An agent's "session-report" counts for its running session or for its device's last session for
  // this long after that ended; one report per session.
  std::chrono::milliseconds reportWindow{600'000};
};

struct SignallingConfig {
  std::chrono::milliseconds codeInterval{300'000};
  std::chrono::milliseconds requestLifetime{120'000};  // a request not answered by then expires
  QJsonArray iceServers;
  SignallingLimits limits;
  MonotonicClock clock = systemMonotonicClock();
};

class SignallingServer : public QObject {
  Q_OBJECT
 public:
  SignallingServer(SignallingConfig config, DeviceStore& store, QObject* parent = nullptr);
  ~SignallingServer() override;

  // Take over an open WebSocket of an agent or a supporter. The server owns it from now on. A
  // supporter's `identity` is what the front door checked of it (nothing, when not logged in).
  void addAgent(QWebSocket* socket);
  void addSupporter(QWebSocket* socket, SupporterIdentity identity = {});

  // Every request, decision, session start and end, and the agents' reports of what moved.
  AuditSink onAudit;

  // The longest windows and locks of the wrong-code limits: what the shared counts must keep.
  GuessLimits longestGuessLimits() const;
  int onlineAgents() const { return static_cast<int>(agentsByDevice_.size()); }
  int sessionCount() const { return static_cast<int>(sessions_.size()); }
  int connectedAgents() const { return agents_; }
  int connectedSupporters() const { return supporters_; }

  // Ends every request and session on both sides ("session-end" with reason "server-shutdown" to the
  // supporter), closes every connection as going away and takes no new ones; `done` is called once every
  // connection has closed, or after kShutdownGraceMs at the latest.
  static constexpr int kShutdownGraceMs = 3000;
  void shutDown(std::function<void()> done);

  // Told of every event worth counting; may be left empty.
  SignallingObserver onEvent;

  // One node of several: devices online on other nodes are reached through `bus`, which must outlive
  // this server. Without it (a single node) nothing leaves this process.
  // `guesses`, when given, counts wrong codes in the shared database (else they go to every node).
  void joinCluster(NodeBus& bus, SharedGuesses* guesses = nullptr);

 private:
  enum class Role { Agent, Supporter };
  struct Connection {
    Connection(QWebSocket* s, Role r, const SignallingLimits& l, const MonotonicClock& clock)
        : socket(s), role(r), budget(l.messageBurst, l.messagesPerSecond, clock) {}
    QPointer<QWebSocket> socket;
    Role role;
    QString address;
    MessageBudget budget;
    qint64 lastHeard = 0;
    QString sessionId;  // the request or session this connection takes part in
    std::unique_ptr<QTimer> idleTimer;  // closes a connection that does nothing it is here for
    SupporterIdentity supporter;  // supporters only
    // With several nodes: a supporter here whose request went to the device's node (`peerNode`), or on
    // the device's node the stand-in (`remote`, no socket) of a supporter on `peerNode`. The ticket
    // names the pair on both nodes.
    bool remote = false;
    QString peerNode;
    QString ticket;
    // agents only
    QString deviceId;   // empty until registered
    QString code;
    int guessesAtCode = 0;  // failed connects against the current code
    std::unique_ptr<QTimer> codeTimer;
  };
  struct Session {
    QString id;
    Connection* agent = nullptr;
    Connection* supporter = nullptr;
    bool started = false;
    AuditEvent who;  // who asked for which device, for the audit trail
    qint64 requestedAt = 0;
    qint64 startedAt = 0;
    bool reported = false;
  };
  struct EndedSession {
    Session session;
    qint64 endedAt = 0;
  };

  Connection* adopt(QWebSocket* socket, Role role);
  bool hasRoom(Role role, const QString& address) const;
  void armIdleTimer(Connection* c);
  Connection* find(QWebSocket* socket) const;
  void onText(QWebSocket* socket, const QString& text);
  void onGone(QWebSocket* socket);
  void drop(Connection* c, int closeCode, const QString& reason);
  void forget(Connection* c);  // leaves every session and table; the Connection is still alive
  void keepAlive();

  void agentRegister(Connection* c, const QJsonObject& m);
  void agentAccept(Connection* c, const QJsonObject& m);
  void agentReject(Connection* c, const QJsonObject& m);
  void agentHangup(Connection* c, const QJsonObject& m);
  void supporterConnect(Connection* c, const QJsonObject& m);
  void supporterHangup(Connection* c, const QJsonObject& m);
  void relaySignal(Connection* from, const QJsonObject& m);
  void expireRequest(const QString& sessionId);
  void agentReport(Connection* c, const QJsonObject& m);
  // Who asks on connection `c` for `deviceId` (empty when it is no device ID), with the name it typed.
  AuditEvent whoAsks(const Connection* c, const QString& deviceId, const QString& typedName) const;
  // A connect refused before it reached the person (`outcome` wrong-code or busy).
  void auditRefusal(const Connection* c, const QString& deviceId, const QString& typedName, const QString& outcome);
  void audit(const Session& s, AuditEvent::Kind kind, const QString& outcome = {}, qint64 since = -1,
             const QJsonObject& moved = {});
  // The end of a request (`pendingOutcome`, a decision) or of a session (`endReason`), for the audit.
  void auditEnd(const Session& s, const QString& pendingOutcome, const QString& endReason);

  Session* sessionOf(Connection* c, const QJsonObject& m);  // the message's session, if c is in it
  void endSession(const QString& sessionId);
  enum class Renewal { first, scheduled, afterGuesses };
  void renewCode(Connection* agent, Renewal why);
  void send(Connection* c, const QJsonObject& message);
  void report(SignallingEvent event, std::chrono::steady_clock::time_point since = {}) const;

  SignallingConfig config_;
  DeviceStore& store_;
  // Where a supporter's wrong codes count: its account when logged in, else its address.
  GuessLimiter& guessesOf(const Connection* c);
  QString guessKeyOf(const Connection* c) const;

  GuessLimits addressLimits_;
  GuessLimits accountLimits_;
  GuessLimiter guessesByAddress_;
  GuessLimiter guessesByAccount_;
  std::unordered_map<QWebSocket*, std::unique_ptr<Connection>> connections_;
  FailureLimiter newIdsByAddress_;  // counts the new device IDs handed out, not failures
  QHash<QString, Connection*> agentsByDevice_;
  QHash<QString, int> agentsByAddress_;
  QHash<QString, int> supportersByAddress_;
  int agents_ = 0;
  int supporters_ = 0;
  QHash<QString, Session> sessions_;
  QHash<QString, EndedSession> justEnded_;  // by device ID: its last session, while a report may come
  qint64 justEndedSweptAt_ = 0;             // when the expired ones were last taken out
  QTimer keepAliveTimer_;
  std::chrono::steady_clock::time_point messageArrived_;  // of the message being handled
  bool shuttingDown_ = false;

  // Routing between nodes (joinCluster).
  void forwardConnect(Connection* c, const QString& node, const QJsonObject& m);
  void onNodeMessage(const QString& from, const QJsonObject& m);
  void remoteConnect(const QString& from, const QJsonObject& m);
  void fromRemoteSupporter(const QString& from, const QJsonObject& m);
  void toLinkedSupporter(const QString& from, const QJsonObject& m);
  void unlink(Connection* c);
  void onNodeDead(const QString& node);
  void shareGuess(const Connection* c);
  // A guess spent in the shared counts, when there are any and the database answered; otherwise only
  // this node's own counts hold the source back.
  struct SpentGuess {
    QString scope;
    QString token;
    qint64 waitMs = 0;
    bool shared = false;
    bool lockedNow = false;
  };
  SpentGuess spendGuess(const Connection* c);
  bool recordWrongGuess(const Connection* c, const SpentGuess& spent);
  void dropRemote(const QString& ticket);
  NodeBus* bus_ = nullptr;
  SharedGuesses* sharedGuesses_ = nullptr;
  QHash<QString, std::shared_ptr<Connection>> remoteSupporters_;  // by ticket: stand-ins on the device's node
  QHash<QString, Connection*> linked_;  // by ticket: supporters here whose device is on another node
};

}  // namespace korventa::server
