#include "server/SignallingServer.h"

#include "server/DeviceStore.h"
#include "server/Secrets.h"
#include "server/ServerLog.h"

#include "server/audit/SessionReport.h"
#include "server/cluster/NodeBus.h"
#include "server/cluster/SharedGuesses.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QWebSocketProtocol>

#include <algorithm>

namespace korventa::server {

namespace {

// Shared by the codes handed out and the filler compared against for an unknown device; the two
// must stay equally long for the comparison to see the same shape.
constexpr int kCodeLength = 6;

// Reasons the agent shows in its window after "Sitzung beendet (".
const QString kSupporterEnded = QStringLiteral("Supporter hat die Verbindung beendet");
// Takes the place of kSupporterEnded when the hangup comes before the agent has accepted;
// supporterHangup chooses by the session's started flag.
const QString kSupporterWithdrew = QStringLiteral("Supporter hat die Anfrage zurückgezogen");
// The supporter's page went away (closed, reloaded, or its network): nothing says they meant to end.
const QString kSupporterGone = QStringLiteral("Supporter ist nicht mehr verbunden");
// The agent gets this text while the supporter gets the token "request-expired" for the same
// event.
const QString kRequestExpired = QStringLiteral("Anfrage abgelaufen");
// Sent when a reject arrives after the session has started. The reject of a pending request sends
// the agent no session-end.
const QString kRequestRefused = QStringLiteral("Anfrage abgelehnt");
const QString kServerShutdown = QStringLiteral("Server wird beendet");

// Prepares a name from outside for display; the result may be empty. Control characters are
// removed, not replaced, so a tab between "Anna" and "B" gives "AnnaB", while several spaces
// between them shrink to one.
QString cleanName(const QString& raw, int maxLength) {
  QString out;
  for (QChar ch : raw.trimmed()) {
    // Format characters include direction overrides and zero-width joiners, which are invisible
    // themselves but can change how the rest of the name looks.
    if (ch.category() == QChar::Other_Control || ch.category() == QChar::Other_Format) continue;
    out.append(ch);
  }
  // Comes after the filter because removing a character that stood between two spaces leaves them
  // side by side.
  out = out.simplified();
  if (out.size() > maxLength) {
    out.truncate(maxLength);
    // Sizes count UTF-16 units, so the cut can fall inside a surrogate pair. The orphaned first
    // half goes too, which leaves maxLength - 1 units.
    if (!out.isEmpty() && out.back().isHighSurrogate()) out.chop(1);
  }
  return out;
}

// Wrong codes of a logged-in supporter count against its account, of anyone else against its address.
bool countsByAccount(const SupporterIdentity& who) { return who.verified && !who.account.isEmpty(); }

// Addresses and accounts share delays, windows and lockout times and differ in their two failure
// maxima. The values are positional, so their order has to follow that of GuessLimits.
GuessLimits guessLimits(const SignallingLimits& l, int maxFailures, int maxSlowFailures) {
  return {l.freeGuesses,  l.firstGuessDelay, l.maxGuessDelay,   l.guessDelayWindow,  maxFailures,
          l.failureWindow, l.lockout,        maxSlowFailures,   l.slowFailureWindow, l.slowLockout};
}

// What the agent is told of a request. "supporter" is the name the requester typed, all an older agent
// shows. "verified" says whether the server checked the account; only then "verifiedName" and
// "verifiedOrganisation" carry what is kept for it.
QJsonObject connectionRequest(const QString& sessionId, const QString& typedName, const SupporterIdentity& who,
                              int maxLength) {
  QJsonObject request{{"type", "connection-request"}, {"sessionId", sessionId}, {"supporter", typedName}};
  // The account name stands in where no display name is kept.
  const QString name = cleanName(who.displayName.isEmpty() ? who.account : who.displayName, maxLength);
  // A checked account whose name is empty after cleaning is announced as unverified, since there
  // would be no name to show for it.
  const bool verified = who.verified && !name.isEmpty();
  request.insert("verified", verified);
  // Without verification the kept name and organisation stay out of the message; the agent sees
  // just what was typed.
  if (!verified) return request;
  request.insert("verifiedName", name);
  const QString organisation = cleanName(who.organisation, maxLength);
  if (!organisation.isEmpty()) request.insert("verifiedOrganisation", organisation);
  return request;
}

}  // namespace

// Members are initialised in the order of their declaration, so config_ has to be declared before
// the two limit sets, and those before the limiters built from them.
SignallingServer::SignallingServer(SignallingConfig config, DeviceStore& store, QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      store_(store),
      addressLimits_(guessLimits(config_.limits, config_.limits.maxFailuresPerAddress,
                                 config_.limits.maxSlowFailuresPerAddress)),
      accountLimits_(guessLimits(config_.limits, config_.limits.maxFailuresPerAccount,
                                 config_.limits.maxSlowFailuresPerAccount)),
      guessesByAddress_(addressLimits_, config_.clock),
      guessesByAccount_(accountLimits_, config_.clock),
      newIdsByAddress_(config_.limits.maxNewIdsPerAddress, config_.limits.newIdWindow, config_.limits.newIdWindow,
                       config_.clock) {
  connect(&keepAliveTimer_, &QTimer::timeout, this, &SignallingServer::keepAlive);
  keepAliveTimer_.start(config_.limits.keepAliveInterval);
}

SignallingServer::~SignallingServer() {
  // Sockets still open are closed without telling anyone: the process or the test is going away.
  for (auto& [socket, c] : connections_) {
    if (c->socket) {
      // Comes before abort(), whose disconnected signal would otherwise run onGone and erase from
      // connections_ while this loop walks over it.
      c->socket->disconnect(this);
      c->socket->abort();
      // adopt left the socket without a parent, so it is deleted here. Qt discards a deleteLater
      // still queued for an object that is deleted directly.
      delete c->socket;
    }
  }
}

void SignallingServer::addAgent(QWebSocket* socket) { adopt(socket, Role::Agent); }

// adopt returns null for a socket that was turned away or is already closed; the identity is then
// dropped with the call.
void SignallingServer::addSupporter(QWebSocket* socket, SupporterIdentity identity) {
  if (Connection* c = adopt(socket, Role::Supporter)) c->supporter = std::move(identity);
}

// Both the total and the address's own count must be below their limits. With maxAgentsPerAddress
// at 5, the fifth agent enters at a count of 4 and the sixth is refused at 5. value() reads 0 for
// an unknown address without adding an entry.
bool SignallingServer::hasRoom(Role role, const QString& address) const {
  const SignallingLimits& l = config_.limits;
  if (role == Role::Agent) return agents_ < l.maxAgents && agentsByAddress_.value(address) < l.maxAgentsPerAddress;
  return supporters_ < l.maxSupporters && supportersByAddress_.value(address) < l.maxSupportersPerAddress;
}

// Limits how long an agent may stay unregistered and a supporter without a request. The timer is
// made on the first call; later calls start its full time again.
void SignallingServer::armIdleTimer(Connection* c) {
  if (!c->idleTimer) {
    c->idleTimer = std::make_unique<QTimer>();
    c->idleTimer->setSingleShot(true);
    // Capturing the plain pointer works because the connection owns the timer, and forget stops it
    // before the connection is freed.
    connect(c->idleTimer.get(), &QTimer::timeout, this, [this, c] {
      drop(c, QWebSocketProtocol::CloseCodePolicyViolated,
           c->role == Role::Agent ? QStringLiteral("no registration") : QStringLiteral("no request"));
    });
  }
  c->idleTimer->start(c->role == Role::Agent ? config_.limits.registerTimeout : config_.limits.supporterIdleTimeout);
}

// Takes the socket over and counts it, or returns null. onGone undoes the counting under the
// address stored in the connection, so that must be the string counted here.
SignallingServer::Connection* SignallingServer::adopt(QWebSocket* socket, Role role) {
  // Detached so that the end of its former parent does not delete a socket still in use here.
  socket->setParent(nullptr);
  const QString address = socket->peerAddress().toString();
  if (shuttingDown_) {
    // A socket turned away does not enter connections_, so it deletes itself once disconnected.
    // The abort below forces that point if the peer leaves the close unanswered; with the socket
    // as its context, the timer lapses when the socket is gone sooner.
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("server shutting down"));
    QTimer::singleShot(kShutdownGraceMs, socket, [socket] { socket->abort(); });
    return nullptr;
  }
  if (!hasRoom(role, address)) {
    qCInfo(lcServer) << "refusing a" << (role == Role::Agent ? "agent" : "supporter") << "connection from"
                         << address << ": too many open";
    report(SignallingEvent::refusedFull);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    // 1013: try again later.
    socket->close(static_cast<QWebSocketProtocol::CloseCode>(1013), QStringLiteral("too many connections"));
    QTimer::singleShot(3000, socket, [socket] { socket->abort(); });
    return nullptr;
  }
  if (role == Role::Agent) {
    ++agents_;
    ++agentsByAddress_[address];
  } else {
    ++supporters_;
    ++supportersByAddress_[address];
  }
  // Has Qt enforce the limit in bytes while data is still coming in. The later check in onText
  // counts the UTF-16 units of the decoded text.
  socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(config_.limits.maxMessageBytes));
  socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(config_.limits.maxMessageBytes));
  auto c = std::make_unique<Connection>(socket, role, config_.limits, config_.clock);
  c->address = address;
  // Adoption counts as a sign of life, so the keep-alive allowance starts now.
  c->lastHeard = config_.clock();
  armIdleTimer(c.get());
  Connection* adopted = c.get();
  connections_.emplace(socket, std::move(c));

  // The handlers capture the socket and look the connection up again, because drop frees the
  // connection while its socket is still closing and may still deliver messages.
  connect(socket, &QWebSocket::textMessageReceived, this,
          [this, socket](const QString& text) { onText(socket, text); });
  connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray&) {
    // Not part of the protocol: ignored, but it still counts against the connection's budget.
    if (Connection* c = find(socket); c && !c->budget.take()) {
      drop(c, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many messages"));
    }
  });
  // Pongs and text messages refresh lastHeard; binary messages do not.
  connect(socket, &QWebSocket::pong, this, [this, socket](quint64, const QByteArray&) {
    if (Connection* c = find(socket)) c->lastHeard = config_.clock();
  });
  // After a drop, onGone finds no entry and returns, and the second slot still frees the socket.
  connect(socket, &QWebSocket::disconnected, this, [this, socket] { onGone(socket); });
  connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
  if (socket->state() != QAbstractSocket::ConnectedState) {
    onGone(socket);
    return nullptr;
  }
  return adopted;
}

SignallingServer::Connection* SignallingServer::find(QWebSocket* socket) const {
  const auto it = connections_.find(socket);
  return it == connections_.end() ? nullptr : it->second.get();
}

// Takes a connection out of the server; a second call for the same socket does nothing. The entry
// is erased before forget runs, so find no longer returns the connection, while the local
// unique_ptr keeps it alive until the end. Callers must not use their pointer afterwards.
void SignallingServer::onGone(QWebSocket* socket) {
  auto it = connections_.find(socket);
  if (it == connections_.end()) return;
  std::unique_ptr<Connection> c = std::move(it->second);
  connections_.erase(it);
  QHash<QString, int>& byAddress = c->role == Role::Agent ? agentsByAddress_ : supportersByAddress_;
  --(c->role == Role::Agent ? agents_ : supporters_);
  // An address whose count reaches zero loses its entry, so the hash holds just the addresses with
  // open connections.
  if (auto count = byAddress.find(c->address); count != byAddress.end() && --*count <= 0) byAddress.erase(count);
  forget(c.get());
}

// Unregisters the connection first and closes the socket second, so whatever the peer still sends
// is ignored. The connection is freed on the way: a caller has to return or move on without
// touching c.
void SignallingServer::drop(Connection* c, int closeCode, const QString& reason) {
  // Copied out because the connection that holds it is destroyed by onGone.
  QPointer<QWebSocket> socket = c->socket;
  qCInfo(lcServer) << "closing connection from" << c->address << ":" << reason;
  onGone(socket.data());  // c is gone after this
  if (!socket) return;
  socket->close(static_cast<QWebSocketProtocol::CloseCode>(closeCode), reason);
  // A peer that does not answer the close handshake is cut off.
  QTimer::singleShot(3000, socket, [socket] {
    if (socket) socket->abort();
  });
}

void SignallingServer::forget(Connection* c) {
  if (!c->sessionId.isEmpty()) {
    const auto it = sessions_.constFind(c->sessionId);
    if (it != sessions_.constEnd()) {
      // A copy, since endSession erases the entry while its values are still needed.
      const Session s = *it;
      // The first word is recorded if the request was still pending, the second if the session had
      // started.
      auditEnd(s, c->role == Role::Agent ? QStringLiteral("expired") : QStringLiteral("withdrawn"),
               c->role == Role::Agent ? QStringLiteral("agent-offline") : QStringLiteral("supporter-gone"));
      if (c->role == Role::Agent) {
        send(s.supporter, {{"type", "session-end"}, {"sessionId", s.id}, {"reason", "agent-offline"}});
      } else {
        send(s.agent, {{"type", "session-end"}, {"sessionId", s.id}, {"reason", kSupporterGone}});
      }
      endSession(s.id);
    }
  }
  // A supporter connected here whose session lives on another node has no entry in sessions_, so
  // the block above does nothing for it; the other node ends the session when it gets this
  // message.
  if (!c->remote && !c->ticket.isEmpty()) {
    bus_->send(c->peerNode, {{"kind", "supporter-gone"}, {"ticket", c->ticket}});
    unlink(c);
  }
  if (c->role == Role::Agent && !c->deviceId.isEmpty()) {
    // The ID is given up just when the entry still points to this connection. If another
    // connection holds it by now, that one keeps both the entry and the claim on the bus.
    if (agentsByDevice_.value(c->deviceId) == c) {
      agentsByDevice_.remove(c->deviceId);
      if (bus_) bus_->release(c->deviceId);
    }
    qCInfo(lcServer) << "agent" << c->deviceId << "offline";
  }
  c->codeTimer.reset();
  // This may run inside the timer's own timeout: it goes once that has returned.
  if (c->idleTimer) {
    // Has to come after endSession and unlink, since both start a supporter's idle timer again.
    c->idleTimer->stop();
    c->idleTimer.release()->deleteLater();
  }
}

// Pings the connections and drops those silent for more than three intervals. With an interval of
// 20,000 ms, one last heard 60,000 ms ago is pinged once more and one at 60,001 is dropped.
void SignallingServer::keepAlive() {
  const qint64 now = config_.clock();
  const qint64 limit = 3 * config_.limits.keepAliveInterval.count();
  // Collected first because drop erases from connections_, which would invalidate the iterator of
  // the running loop.
  QList<Connection*> silent;
  for (auto& [socket, c] : connections_) {
    if (now - c->lastHeard > limit) silent.append(c.get());
    else if (c->socket) c->socket->ping();
  }
  for (Connection* c : silent) {
    drop(c, QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("no answer to keep-alive"));
  }
}

// Takes text from either kind of connection to its handler. The budget is charged before parsing,
// so malformed messages use it up as well; text that is no JSON object or has no string "type" is
// ignored without an answer.
void SignallingServer::onText(QWebSocket* socket, const QString& text) {
  Connection* c = find(socket);
  if (!c) return;
  // Kept in a member so that agentRegister and relaySignal can report the time since the message
  // arrived.
  messageArrived_ = std::chrono::steady_clock::now();
  if (!c->budget.take()) {
    drop(c, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many messages"));
    return;
  }
  c->lastHeard = config_.clock();
  if (text.size() > config_.limits.maxMessageBytes) {
    drop(c, QWebSocketProtocol::CloseCodeTooMuchData, QStringLiteral("message too large"));
    return;
  }
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  if (!doc.isObject()) return;
  const QJsonObject m = doc.object();
  const QJsonValue typeValue = m.value("type");
  if (!typeValue.isString()) return;
  const QString type = typeValue.toString();

  // An agent's sessions are kept on the node it is connected to, so its messages are handled here.
  // A supporter with a ticket has "signal" and "hangup" passed on, while its "connect" still
  // reaches supporterConnect, which answers "busy".
  if (c->role == Role::Agent) {
    if (type == "register") agentRegister(c, m);
    else if (c->deviceId.isEmpty()) return;  // nothing else before the registration
    else if (type == "accept") agentAccept(c, m);
    else if (type == "reject") agentReject(c, m);
    else if (type == "hangup") agentHangup(c, m);
    else if (type == "signal") relaySignal(c, m);
    else if (type == QLatin1String(report::type)) agentReport(c, m);
  } else if (!c->ticket.isEmpty() && (type == "signal" || type == "hangup")) {
    // The request or session is on the device's node.
    bus_->send(c->peerNode, {{"kind", "from-supporter"}, {"ticket", c->ticket}, {"message", m}});
  } else {
    if (type == "connect") supporterConnect(c, m);
    else if (type == "hangup") supporterHangup(c, m);
    else if (type == "signal") relaySignal(c, m);
  }
}

// Lets the agent keep the ID it asks for if the store's claim allows it, and otherwise assigns a
// new one. The ID has to be settled and saved before the connection enters agentsByDevice_,
// because from then on supporters can reach it.
void SignallingServer::agentRegister(Connection* c, const QJsonObject& m) {
  if (!c->deviceId.isEmpty()) return;  // one registration per connection
  const QString wanted = m.value("deviceId").toString();
  // An agent that sends "deviceSecret" (its stored secret, or "" before it has one) keeps the secret it
  // is given; an older agent sends none.
  const QJsonValue secretValue = m.value("deviceSecret");
  const bool keepsSecrets = secretValue.isString();
  const std::optional<QString> secret = keepsSecrets ? std::optional(secretValue.toString()) : std::nullopt;
  auto storeCall = std::chrono::steady_clock::now();
  DeviceStore::Claim claim = DeviceStore::Claim::refused;
  // A malformed ID skips the store and stays refused, which leads to a new ID rather than to an
  // error.
  if (isWellFormedDeviceId(wanted)) {
    claim = store_.claim(wanted, secret);
    report(SignallingEvent::storeCall, storeCall);
  }
  // Null after a refusal, so that asking for someone else's ID does not disconnect its holder.
  Connection* holder = claim == DeviceStore::Claim::refused ? nullptr : agentsByDevice_.value(wanted);
  // A device without a secret is not given to a second connection while it is online (it would receive
  // that device's requests). The holder of the secret is the device itself: its new connection wins.
  if (claim == DeviceStore::Claim::legacy && holder) claim = DeviceStore::Claim::refused;
  // … nor while it is online on another node.
  if (claim == DeviceStore::Claim::legacy && !holder && bus_ && !bus_->ownerOf(wanted).isEmpty()) {
    claim = DeviceStore::Claim::refused;
  }

  // Closes the connection instead of falling through to the else branch, which would confirm the
  // ID without a claim from the store.
  if (claim == DeviceStore::Claim::unavailable) {
    drop(c, QWebSocketProtocol::CloseCodeBadOperation, QStringLiteral("the device store is unavailable"));
    return;
  }

  QString id;
  QString issuedSecret;
  if (claim == DeviceStore::Claim::refused) {
    if (newIdsByAddress_.isLocked(c->address)) {
      drop(c, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many new device IDs"));
      return;
    }
    // This limiter counts new IDs as its failures. Recording comes before assignNew, so an attempt
    // the store cannot serve counts too.
    newIdsByAddress_.recordFailure(c->address);
    // The store receives the hash; the secret itself leaves in the "registered" answer and is not
    // kept here.
    if (keepsSecrets) issuedSecret = randomToken(32);
    storeCall = std::chrono::steady_clock::now();
    id = store_.assignNew(keepsSecrets ? DeviceStore::hashSecret(issuedSecret) : QByteArray());
    report(SignallingEvent::storeCall, storeCall);
    if (id.isEmpty()) {
      drop(c, QWebSocketProtocol::CloseCodeBadOperation, QStringLiteral("no device ID can be given now"));
      return;
    }
  } else {
    id = wanted;
    // A device known without a secret gets one as soon as its agent can keep it. One that proved
    // its secret is issued none, and its answer has no "deviceSecret".
    if (claim == DeviceStore::Claim::legacy && keepsSecrets) issuedSecret = randomToken(32);
    storeCall = std::chrono::steady_clock::now();
    store_.confirm(id, issuedSecret.isEmpty() ? QByteArray() : DeviceStore::hashSecret(issuedSecret));
    report(SignallingEvent::storeCall, storeCall);
    // The old connection goes before the new one is entered: its session ends and its entry is
    // removed while that entry still points to it.
    if (holder) drop(holder, QWebSocketProtocol::CloseCodeNormal, QStringLiteral("the device connected again"));
  }
  c->deviceId = id;
  // A registered agent may stay idle for as long as it answers the keep-alive.
  c->idleTimer.reset();
  agentsByDevice_.insert(id, c);
  if (bus_) {
    // Online on one node at a time: the node that had it lets its connection go.
    const QString before = bus_->claim(id);
    if (!before.isEmpty()) bus_->send(before, {{"kind", "taken"}, {"deviceId", id}});
  }
  // Makes the code without sending it, since the answer below carries it.
  renewCode(c, Renewal::first);
  // Owned by the connection and reset in forget, so the timer cannot fire with a freed pointer.
  c->codeTimer = std::make_unique<QTimer>();
  connect(c->codeTimer.get(), &QTimer::timeout, this, [this, c] { renewCode(c, Renewal::scheduled); });
  c->codeTimer->start(config_.codeInterval);
  qCInfo(lcServer) << "agent" << id << "registered from" << c->address
                       << (id == wanted ? "(kept its ID)" : "(new ID)");
  QJsonObject answer{{"type", "registered"}, {"deviceId", id}, {"code", c->code}};
  if (!issuedSecret.isEmpty()) answer.insert("deviceSecret", issuedSecret);
  send(c, answer);
  report(SignallingEvent::registered, messageArrived_);
}

// Replaces the agent's code and starts its count of wrong guesses again. The first code is sent by
// the caller; a scheduled one also marks the device as seen in the store; one forced by guesses
// tells the agent why. agentAccept and agentReject pass "scheduled" too and so touch the store as
// well.
void SignallingServer::renewCode(Connection* agent, Renewal why) {
  QString code;
  // Random digits can repeat. Drawing until the code differs makes sure that whoever knows the old
  // one cannot use it again right after the renewal.
  do {
    code = randomDigits(kCodeLength);
  } while (code == agent->code);
  agent->code = code;
  agent->guessesAtCode = 0;
  if (why == Renewal::first) return;
  // An agent that stays connected is seen all along: its ID must not expire while it is online.
  if (why == Renewal::scheduled) store_.confirm(agent->deviceId, {});
  QJsonObject message{{"type", "code"}, {"code", code}};
  if (why == Renewal::afterGuesses) message.insert("reason", "guesses");
  send(agent, message);
}

// Finds the session a message names, or null unless it is the connection's current one and the
// connection is a party to it. The pointer leads into sessions_ and is dead after endSession,
// which is why callers copy the ID first.
SignallingServer::Session* SignallingServer::sessionOf(Connection* c, const QJsonObject& m) {
  const QJsonValue id = m.value("sessionId");
  // A connection without a session has an empty sessionId, so an empty ID in the message would
  // match it; that case is ruled out explicitly.
  if (!id.isString() || id.toString().isEmpty() || id.toString() != c->sessionId) return nullptr;
  auto it = sessions_.find(c->sessionId);
  if (it == sessions_.end()) return nullptr;
  return (it->agent == c || it->supporter == c) ? &*it : nullptr;
}

// Starts the session for both sides. A second accept finds started set and is ignored, so neither
// side gets two session-start messages.
void SignallingServer::agentAccept(Connection* c, const QJsonObject& m) {
  Session* s = sessionOf(c, m);
  if (!s || s->started) return;
  s->started = true;
  s->startedAt = config_.clock();
  // The duration recorded with the decision is how long the request waited; that of the session
  // itself is counted from startedAt.
  audit(*s, AuditEvent::Kind::decision, QStringLiteral("accepted"), s->requestedAt);
  audit(*s, AuditEvent::Kind::sessionStart);
  send(s->agent, {{"type", "session-start"},
                  {"sessionId", s->id},
                  {"role", "answerer"},
                  {"iceServers", config_.iceServers}});
  send(s->supporter, {{"type", "session-start"}, {"sessionId", s->id}, {"iceServers", config_.iceServers}});
  // The code that let this supporter in has served its purpose.
  renewCode(c, Renewal::scheduled);
  // Restarts the interval so that the new code gets its full time and not the remainder of the old
  // one's.
  if (c->codeTimer) c->codeTimer->start(config_.codeInterval);
  qCInfo(lcServer) << "session started for device" << c->deviceId;
  report(SignallingEvent::sessionStarted);
}

// Ends a pending request or, if the accept was quicker, a started session. Only the pending case
// renews the code, since an accepted session has already done so in agentAccept.
void SignallingServer::agentReject(Connection* c, const QJsonObject& m) {
  Session* s = sessionOf(c, m);
  if (!s) return;
  // Copied because endSession erases the entry that s points to.
  const QString id = s->id;
  auditEnd(*s, QStringLiteral("refused"), QStringLiteral("agent-rejected"));
  if (!s->started) {
    send(s->supporter, {{"type", "rejected"}, {"sessionId", id}});
    // The refused requester knows the code: it must not let them ask again.
    renewCode(c, Renewal::scheduled);
    if (c->codeTimer) c->codeTimer->start(config_.codeInterval);
  } else {
    // Refused after the start had already gone out: end the session on both sides.
    send(s->supporter, {{"type", "session-end"}, {"sessionId", id}, {"reason", "agent-rejected"}});
    send(s->agent, {{"type", "session-end"}, {"sessionId", id}, {"reason", kRequestRefused}});
  }
  endSession(id);
}

// Covers both states: a pending request is recorded as "refused", a started session as ended by
// "agent-hangup". The agent gets no message back.
void SignallingServer::agentHangup(Connection* c, const QJsonObject& m) {
  Session* s = sessionOf(c, m);
  if (!s) return;
  const QString id = s->id;
  auditEnd(*s, QStringLiteral("refused"), QStringLiteral("agent-hangup"));
  send(s->supporter, {{"type", "session-end"}, {"sessionId", id}, {"reason", "agent-hangup"}});
  endSession(id);
}

void SignallingServer::supporterConnect(Connection* c, const QJsonObject& m) {
  if (!c->sessionId.isEmpty() || (!c->remote && !c->ticket.isEmpty())) {
    send(c, {{"type", "denied"}, {"reason", "busy"}});
    report(SignallingEvent::deniedBusy);
    return;
  }
  const QString deviceId = m.value("deviceId").toString();
  const QString code = m.value("code").toString();
  const QString name = cleanName(m.value("name").toString(), config_.limits.maxNameLength);
  // A malformed ID is treated like an unknown device: it costs a guess and gets the same
  // "invalid".
  const bool wellFormed = isWellFormedDeviceId(deviceId);

  // Only this supporter's own wrong codes hold it back: others' guesses for the same device, or from the
  // same address when it is logged in, never do.
  const qint64 locked = guessesOf(c).waitMs(guessKeyOf(c));
  if (locked > 0) {
    // Rounded up to whole seconds so that the supporter does not come back early: 1 ms gives 1,
    // 1500 ms gives 2.
    send(c, {{"type", "denied"}, {"reason", "locked"}, {"retryAfter", static_cast<double>((locked + 999) / 1000)}});
    report(SignallingEvent::deniedLocked);
    return;
  }

  Connection* agent = wellFormed ? agentsByDevice_.value(deviceId) : nullptr;
  if (!agent && wellFormed && bus_ && !c->remote) {
    // Its node checks the code, counts the guess against it and keeps the request.
    const QString node = bus_->ownerOf(deviceId);
    // If this node is named as the owner although the agent is not connected here, the request
    // goes on as one for an unknown device.
    if (!node.isEmpty() && node != bus_->nodeId()) {
      forwardConnect(c, node, m);
      return;
    }
  }
  // The guess is spent before the code is looked at, so that no other node can spend it too.
  const SpentGuess spent = spendGuess(c);
  if (spent.waitMs > 0) {
    send(c, {{"type", "denied"}, {"reason", "locked"}, {"retryAfter", static_cast<double>((spent.waitMs + 999) / 1000)}});
    report(SignallingEvent::deniedLocked);
    return;
  }
  // Compare against something of the same shape even when the device is unknown, so that the answer
  // takes the same time whether or not the device is online.
  const QString expected = agent ? agent->code : QString(kCodeLength, u'x');
  // The comparison stands first so that it runs in both cases. The null check is still needed: a
  // supporter who sends "xxxxxx" would match the filler.
  const bool match = constantTimeEquals(code.toUtf8(), expected.toUtf8()) && agent != nullptr;
  // A right code takes back the guess that was spent in advance.
  if (match && sharedGuesses_) sharedGuesses_->refund(spent.scope, guessKeyOf(c), spent.token);
  if (!match) {
    if (recordWrongGuess(c, spent)) report(SignallingEvent::lockedOut);
    // Counts the wrong codes tried against this one code, whoever sent them. With
    // maxGuessesPerCode at 10, the tenth replaces the code, so guesses spread over many sources do
    // not add up against the same one.
    if (agent && ++agent->guessesAtCode >= config_.limits.maxGuessesPerCode) {
      qCInfo(lcServer) << "renewing the code of device" << deviceId << "after" << agent->guessesAtCode
                           << "wrong codes";
      renewCode(agent, Renewal::afterGuesses);
      if (agent->codeTimer) agent->codeTimer->start(config_.codeInterval);
    }
    qCInfo(lcServer) << "refused connect from" << c->address
                     << (c->supporter.verified ? "(logged in)" : "(not logged in)");
    // The same answer for a wrong code and an unknown device, so it does not tell whether the
    // device is online.
    send(c, {{"type", "denied"}, {"reason", "invalid"}});
    report(SignallingEvent::deniedInvalid);
    auditRefusal(c, wellFormed ? deviceId : QString(), name, QStringLiteral("wrong-code"));
    return;
  }
  // Reached with the right code only, so others do not learn that the device is in use.
  if (!agent->sessionId.isEmpty()) {
    send(c, {{"type", "denied"}, {"reason", "busy"}});
    report(SignallingEvent::deniedBusy);
    auditRefusal(c, deviceId, name, QStringLiteral("busy"));
    return;
  }

  Session s;
  // Draws again if the ID is taken, since inserting a used key would overwrite a running session.
  do {
    s.id = randomToken(16);
  } while (sessions_.contains(s.id));
  s.agent = agent;
  s.supporter = c;
  s.requestedAt = config_.clock();
  // Fixed at the time of the request, so that later audit events can name the supporter even when
  // its connection is gone.
  s.who = whoAsks(c, deviceId, name);
  s.who.sessionId = s.id;
  audit(s, AuditEvent::Kind::request);
  // Stores a copy; the local s below serves for its ID alone.
  sessions_.insert(s.id, s);
  agent->sessionId = s.id;
  c->sessionId = s.id;
  // Waiting for the agent is not idling. endSession starts the timer again.
  if (c->idleTimer) c->idleTimer->stop();
  qCInfo(lcServer) << "request from" << c->address << "for device" << deviceId;
  send(agent, connectionRequest(s.id, name, c->supporter, config_.limits.maxNameLength));
  send(c, {{"type", "waiting"}, {"sessionId", s.id}, {"deviceId", deviceId}});
  report(SignallingEvent::requested);
  // Session IDs are never reused, so a timer whose request has been answered or withdrawn finds nothing.
  QTimer::singleShot(config_.requestLifetime, this, [this, id = s.id] { expireRequest(id); });
}

// Has to choose by the same test as guessKeyOf; otherwise an account name would be looked up among
// the addresses.
GuessLimiter& SignallingServer::guessesOf(const Connection* c) {
  return countsByAccount(c->supporter) ? guessesByAccount_ : guessesByAddress_;
}

// Spends a guess in the count shared by the nodes before the code is compared. Without such a
// count the result keeps its defaults and the local limiters decide alone.
SignallingServer::SpentGuess SignallingServer::spendGuess(const Connection* c) {
  SpentGuess out;
  if (!sharedGuesses_) return out;
  const bool byAccount = countsByAccount(c->supporter);
  out.scope = byAccount ? QStringLiteral("account") : QStringLiteral("address");
  const SharedGuesses::Spent spent =
      sharedGuesses_->spend(out.scope, guessKeyOf(c), byAccount ? accountLimits_ : addressLimits_);
  // False when the shared count gave no answer; recordWrongGuess then falls back to telling the
  // other nodes over the bus.
  out.shared = spent.answered;
  out.waitMs = spent.waitMs;
  out.lockedNow = spent.lockedNow;
  out.token = spent.token;
  return out;
}

// True when this wrong code locked the source.
bool SignallingServer::recordWrongGuess(const Connection* c, const SpentGuess& spent) {
  // Recorded here even if the shared count has the guess, because supporterConnect first asks this
  // limiter how long to wait.
  const bool lockedHere = guessesOf(c).recordFailure(guessKeyOf(c));
  // The shared count already has this guess, so its verdict stands and no broadcast is needed.
  if (spent.shared) return spent.lockedNow;
  shareGuess(c);
  return lockedHere;
}

// Joins the two limit sets: the three windows are the longer of each pair, the rest comes from the
// address set. guessLimits fills the windows of both from the same fields, so they differ only if
// that changes.
GuessLimits SignallingServer::longestGuessLimits() const {
  GuessLimits l = addressLimits_;
  l.delayWindow = std::max(l.delayWindow, accountLimits_.delayWindow);
  l.window = std::max(l.window, accountLimits_.window);
  l.slowWindow = std::max(l.slowWindow, accountLimits_.slowWindow);
  return l;
}

QString SignallingServer::guessKeyOf(const Connection* c) const {
  return countsByAccount(c->supporter) ? c->supporter.account : c->address;
}

// Runs when a request's lifetime is over. A session that has started is left alone, and one
// already ended is not found.
void SignallingServer::expireRequest(const QString& sessionId) {
  const auto it = sessions_.constFind(sessionId);
  if (it == sessions_.constEnd() || it->started) return;
  // Copied because the entry is erased by endSession while the copy's ID is still passed by
  // reference.
  const Session s = *it;
  qCInfo(lcServer) << "request for device" << s.agent->deviceId << "expired unanswered";
  audit(s, AuditEvent::Kind::decision, QStringLiteral("expired"), s.requestedAt);
  send(s.agent, {{"type", "session-end"}, {"sessionId", s.id}, {"reason", kRequestExpired}});
  send(s.supporter, {{"type", "session-end"}, {"sessionId", s.id}, {"reason", "request-expired"}});
  endSession(s.id);
}

void SignallingServer::supporterHangup(Connection* c, const QJsonObject& m) {
  Session* s = sessionOf(c, m);
  if (!s) return;
  const QString id = s->id;
  auditEnd(*s, QStringLiteral("withdrawn"), QStringLiteral("supporter-hangup"));
  send(s->agent, {{"type", "session-end"}, {"sessionId", id}, {"reason", s->started ? kSupporterEnded : kSupporterWithdrew}});
  send(c, {{"type", "session-end"}, {"sessionId", id}, {"reason", "supporter-hangup"}});
  endSession(id);
}

// Passes "data" to the other party without reading it. Before the agent has accepted nothing is
// relayed, and anything but a JSON object is dropped without an answer.
void SignallingServer::relaySignal(Connection* from, const QJsonObject& m) {
  Session* s = sessionOf(from, m);
  if (!s || !s->started) return;
  const QJsonValue data = m.value("data");
  if (!data.isObject()) return;
  Connection* to = from == s->agent ? s->supporter : s->agent;
  send(to, {{"type", "signal"}, {"sessionId", s->id}, {"data", data}});
  report(SignallingEvent::relayed, messageArrived_);
}

// Clears the session from both connections and erases it. It sends no message and writes no audit
// event, so callers do both first. The ID must not be a reference to a connection's own sessionId,
// which is emptied here while still being compared.
void SignallingServer::endSession(const QString& sessionId) {
  const auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  if (it->agent && it->agent->sessionId == sessionId) it->agent->sessionId.clear();
  if (it->supporter && it->supporter->sessionId == sessionId) {
    it->supporter->sessionId.clear();
    // The supporter is without a request again, so its idle time starts anew.
    if (it->supporter->idleTimer) armIdleTimer(it->supporter);
    // A stand-in may still be in use by the caller: it goes once that has returned.
    if (it->supporter->remote) QTimer::singleShot(0, this, [this, ticket = it->supporter->ticket] { dropRemote(ticket); });
  }
  sessions_.erase(it);
  report(SignallingEvent::sessionEnded);
}

// The account is recorded only when it was checked; display name and organisation are copied
// either way and have to be read together with "verified".
AuditEvent SignallingServer::whoAsks(const Connection* c, const QString& deviceId, const QString& typedName) const {
  AuditEvent who;
  who.deviceId = deviceId;
  who.verified = c->supporter.verified;
  who.account = c->supporter.verified ? c->supporter.account : QString();
  who.displayName = c->supporter.displayName;
  who.organisation = c->supporter.organisation;
  who.typedName = typedName;
  who.address = c->address;
  return who;
}

// Records a refusal that never became a session, so it has neither a session ID nor a duration.
void SignallingServer::auditRefusal(const Connection* c, const QString& deviceId, const QString& typedName,
                                    const QString& outcome) {
  if (!onAudit) return;
  AuditEvent e = whoAsks(c, deviceId, typedName);
  e.kind = AuditEvent::Kind::refused;
  e.atMs = QDateTime::currentMSecsSinceEpoch();
  e.outcome = outcome;
  onAudit(e);
}

void SignallingServer::audit(const Session& s, AuditEvent::Kind kind, const QString& outcome, qint64 since,
                             const QJsonObject& moved) {
  if (!onAudit) return;
  AuditEvent e = s.who;
  e.kind = kind;
  e.atMs = QDateTime::currentMSecsSinceEpoch();
  e.outcome = outcome;
  // Durations come from the configured clock and not from the wall clock in atMs, so the two are
  // not to be mixed. From 5000 to 8500 gives 3500; a clock that went back gives 0, and a negative
  // since gives -1 for no duration.
  e.durationMs = since >= 0 ? std::max<qint64>(0, config_.clock() - since) : -1;
  e.moved = moved;
  onAudit(e);
}

// Records the end in the terms of its state: a pending request gets a decision with
// pendingOutcome, a started session a sessionEnd with endReason. Only the latter is remembered for
// a late report. Callers run it before endSession, while the session still exists.
void SignallingServer::auditEnd(const Session& s, const QString& pendingOutcome, const QString& endReason) {
  if (!s.started) {
    audit(s, AuditEvent::Kind::decision, pendingOutcome, s.requestedAt);
    return;
  }
  audit(s, AuditEvent::Kind::sessionEnd, endReason, s.startedAt);
  const qint64 now = config_.clock();
  // A walk over every device's last session, at most once a second rather than at every session's end;
  // a late report is checked against its session's end anyway.
  if (now - justEndedSweptAt_ >= 1000) {
    justEndedSweptAt_ = now;
    for (auto it = justEnded_.begin(); it != justEnded_.end();) {
      it = now - it->endedAt > config_.limits.reportWindow.count() ? justEnded_.erase(it) : std::next(it);
    }
  }
  Session ended = s;
  ended.agent = ended.supporter = nullptr;  // its connections may go; only who and the ID are kept
  // One entry for each device: a newer ended session replaces the older one, whose late report is
  // then ignored.
  justEnded_.insert(s.who.deviceId, EndedSession{ended, now});
}

// Takes the agent's report on a session that is running or ended within reportWindow. One is
// accepted for each session; a report made while it runs sets a flag that auditEnd copies along,
// so a second one after the end is ignored.
void SignallingServer::agentReport(Connection* c, const QJsonObject& m) {
  const QString id = m.value("sessionId").toString();
  if (id.isEmpty()) return;
  Session* s = nullptr;
  if (auto it = sessions_.find(id); it != sessions_.end() && it->agent == c && it->started) {
    s = &*it;
  } else if (auto ended = justEnded_.find(c->deviceId); ended != justEnded_.end() && ended->session.id == id &&
             config_.clock() - ended->endedAt <= config_.limits.reportWindow.count()) {
    // Points into justEnded_ itself, so that the reported flag set below lasts.
    s = &ended->session;
  }
  if (!s || s->reported) {
    qCInfo(lcServer) << "ignoring a session report of device" << c->deviceId << "for a session that is not its own";
    return;
  }
  const std::optional<QJsonObject> moved = readSessionReport(m);
  if (!moved) {
    qCInfo(lcServer) << "ignoring a session report of device" << c->deviceId << "out of bounds";
    return;
  }
  s->reported = true;
  audit(*s, AuditEvent::Kind::report, {}, -1, *moved);
}

void SignallingServer::send(Connection* c, const QJsonObject& message) {
  if (c && c->remote) {
    bus_->send(c->peerNode, {{"kind", "to-supporter"}, {"ticket", c->ticket}, {"message", message}});
    return;
  }
  if (!c || !c->socket || c->socket->state() != QAbstractSocket::ConnectedState) return;
  c->socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

// Ends the sessions, closes the sockets and calls done once they are gone or the grace time is
// over. The flag is set first, so that adopt turns new sockets away and messages from other nodes
// are ignored meanwhile.
void SignallingServer::shutDown(std::function<void()> done) {
  shuttingDown_ = true;
  keepAliveTimer_.stop();
  const auto sessions = static_cast<long long>(sessions_.size());
  // Walks over a copy because endSession erases from sessions_.
  for (const Session& s : QList<Session>(sessions_.values())) {
    send(s.agent, {{"type", "session-end"}, {"sessionId", s.id}, {"reason", kServerShutdown}});
    send(s.supporter, {{"type", "session-end"}, {"sessionId", s.id}, {"reason", "server-shutdown"}});
    endSession(s.id);
  }
  // Supporters here whose session is on another node: that node hears of it as each connection closes.
  for (Connection* c : QList<Connection*>(linked_.values())) {
    if (!c->sessionId.isEmpty()) send(c, {{"type", "session-end"}, {"sessionId", c->sessionId}, {"reason", "server-shutdown"}});
  }
  // Shared by the sockets' handlers and the timer at the end, of which the first to finish calls
  // done. An empty done is skipped.
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  auto open = std::make_shared<int>(0);
  const auto finishOnce = [finish] {
    if (!*finish) return;
    // Moved out and cleared before the call, so that done cannot run twice even if it leads back
    // here.
    const auto call = std::move(*finish);
    *finish = nullptr;
    call();
  };
  QList<Connection*> all;
  for (auto& [socket, c] : connections_) all.append(c.get());
  for (Connection* c : all) {
    const QPointer<QWebSocket> socket = c->socket;
    onGone(socket.data());  // c is gone after this
    if (!socket) continue;
    // A socket is deleted through deleteLater, after this loop has returned to the event loop, so
    // the count does not fall to zero while sockets are still being added.
    ++*open;
    connect(socket, &QObject::destroyed, this, [open, finishOnce] {
      if (--*open == 0) finishOnce();
    });
    socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("server shutting down"));
    QTimer::singleShot(kShutdownGraceMs, socket, [socket] {
      if (socket) socket->abort();
    });
  }
  qCInfo(lcServer, "shutting down: %lld requests and sessions ended, %lld connections closing", sessions,
         static_cast<long long>(*open));
  // With no socket open no handler will fire, so done is called at once. Otherwise the timer waits
  // 500 ms longer than the aborts, which gives the sockets time to finish by themselves.
  if (*open == 0) finishOnce();
  else QTimer::singleShot(kShutdownGraceMs + 500, this, finishOnce);
}

// Events without a duration leave since at its zero value and are reported with 0 ns.
void SignallingServer::report(SignallingEvent event, std::chrono::steady_clock::time_point since) const {
  if (!onEvent) return;
  using namespace std::chrono;
  onEvent(event, since == steady_clock::time_point{} ? nanoseconds(0) : duration_cast<nanoseconds>(steady_clock::now() - since));
}

}  // namespace korventa::server

namespace korventa::server {

// Connects the server to the other nodes. The bus is kept as a pointer and its callbacks capture
// this, so it must outlive its use here and must not call back once the server is gone. guesses
// may be null: wrong codes are then counted locally and broadcast.
void SignallingServer::joinCluster(NodeBus& bus, SharedGuesses* guesses) {
  bus_ = &bus;
  sharedGuesses_ = guesses;
  bus.onMessage = [this](const QString& from, const QJsonObject& m) { onNodeMessage(from, m); };
  bus.onNodeDead = [this](const QString& node) { onNodeDead(node); };
  bus.linkedNodes = [this] {
    QSet<QString> nodes;
    for (const auto& c : std::as_const(remoteSupporters_)) nodes.insert(c->peerNode);
    for (const Connection* c : std::as_const(linked_)) nodes.insert(c->peerNode);
    return nodes;
  };
  bus.localDevices = [this] { return agentsByDevice_.keys(); };
}

// Hands a connect to the node that has the device. The ticket names this supporter on both nodes
// until unlink; address and identity go along because that node chooses the guess counter by them.
void SignallingServer::forwardConnect(Connection* c, const QString& node, const QJsonObject& m) {
  c->ticket = randomToken(16);
  c->peerNode = node;
  linked_.insert(c->ticket, c);
  if (c->idleTimer) c->idleTimer->stop();
  const SupporterIdentity& who = c->supporter;
  bus_->send(node, {{"kind", "connect"},
                    {"ticket", c->ticket},
                    {"address", c->address},
                    {"identity", QJsonObject{{"verified", who.verified},
                                             {"account", who.account},
                                             {"displayName", who.displayName},
                                             {"organisation", who.organisation}}},
                    {"message", m}});
}

// Handles what other nodes send; unknown kinds are ignored.
void SignallingServer::onNodeMessage(const QString& from, const QJsonObject& m) {
  if (shuttingDown_) return;
  const QString kind = m.value("kind").toString();
  if (kind == "connect") remoteConnect(from, m);
  else if (kind == "from-supporter" || kind == "supporter-gone") fromRemoteSupporter(from, m);
  else if (kind == "to-supporter") toLinkedSupporter(from, m);
  else if (kind == "guess") {
    const QString key = m.value("key").toString();
    // Counted here without being broadcast again, so a guess does not circle between the nodes.
    if (!key.isEmpty()) (m.value("byAccount").toBool() ? guessesByAccount_ : guessesByAddress_).recordFailure(key);
  } else if (kind == "taken") {
    if (Connection* holder = agentsByDevice_.value(m.value("deviceId").toString())) {
      drop(holder, QWebSocketProtocol::CloseCodeNormal, QStringLiteral("the device connected again"));
    }
  }
}

void SignallingServer::remoteConnect(const QString& from, const QJsonObject& m) {
  const QString ticket = m.value("ticket").toString();
  if (ticket.isEmpty() || remoteSupporters_.contains(ticket)) return;
  auto c = std::make_shared<Connection>(nullptr, Role::Supporter, config_.limits, config_.clock);
  c->remote = true;
  c->peerNode = from;
  c->ticket = ticket;
  c->address = m.value("address").toString();
  const QJsonObject who = m.value("identity").toObject();
  c->supporter.verified = who.value("verified").toBool();
  c->supporter.account = who.value("account").toString();
  c->supporter.displayName = who.value("displayName").toString();
  c->supporter.organisation = who.value("organisation").toString();
  remoteSupporters_.insert(ticket, c);
  supporterConnect(c.get(), m.value("message").toObject());
  if (c->sessionId.isEmpty()) remoteSupporters_.remove(ticket);
}

void SignallingServer::fromRemoteSupporter(const QString& from, const QJsonObject& m) {
  const std::shared_ptr<Connection> c = remoteSupporters_.value(m.value("ticket").toString());
  if (!c || c->peerNode != from) return;
  if (m.value("kind").toString() == "supporter-gone") {
    forget(c.get());
    return;
  }
  const QJsonObject message = m.value("message").toObject();
  const QString type = message.value("type").toString();
  if (type == "signal") relaySignal(c.get(), message);
  else if (type == "hangup") supporterHangup(c.get(), message);
}

// Delivers the device node's answers to the real supporter, provided they come from the node the
// ticket was sent to.
void SignallingServer::toLinkedSupporter(const QString& from, const QJsonObject& m) {
  Connection* c = linked_.value(m.value("ticket").toString());
  if (!c || c->peerNode != from) return;
  const QJsonObject message = m.value("message").toObject();
  const QString type = message.value("type").toString();
  // Remembered so that shutDown and onNodeDead can name the session, which has no entry in
  // sessions_ here.
  if (type == "waiting") c->sessionId = message.value("sessionId").toString();
  send(c, message);
  // These three end the request or session. The supporter is unlinked after the message is sent
  // and may then connect again.
  if (type == "denied" || type == "rejected" || type == "session-end") unlink(c);
}

// Cuts the tie to the other node without telling it. The ticket is the key in linked_, so the
// entry is removed before the ticket is cleared.
void SignallingServer::unlink(Connection* c) {
  linked_.remove(c->ticket);
  c->ticket.clear();
  c->peerNode.clear();
  c->sessionId.clear();
  if (c->idleTimer) armIdleTimer(c);
}

void SignallingServer::dropRemote(const QString& ticket) {
  const auto it = remoteSupporters_.find(ticket);
  if (it != remoteSupporters_.end() && (*it)->sessionId.isEmpty()) remoteSupporters_.erase(it);
}

void SignallingServer::onNodeDead(const QString& node) {
  // Gathered first, as the removals below would change the hash during the walk.
  QList<std::shared_ptr<Connection>> stranded;
  for (const auto& c : std::as_const(remoteSupporters_)) {
    if (c->peerNode == node) stranded.append(c);
  }
  // Their supporter is gone with its node: the agent is told as when a supporter's page goes away.
  for (const auto& c : stranded) {
    forget(c.get());
    remoteSupporters_.remove(c->ticket);
  }
  QList<Connection*> cutOff;
  for (Connection* c : std::as_const(linked_)) {
    if (c->peerNode == node) cutOff.append(c);
  }
  for (Connection* c : cutOff) {
    // Without a session ID the "waiting" answer had not come yet, so the supporter gets a denial
    // of its connect; otherwise it is told that its session ended.
    if (c->sessionId.isEmpty()) send(c, {{"type", "denied"}, {"reason", "invalid"}});
    else send(c, {{"type", "session-end"}, {"sessionId", c->sessionId}, {"reason", "agent-offline"}});
    unlink(c);
  }
}

// Reached when the shared count did not take the guess. Receivers record it in onNodeMessage under
// the same key and the same choice of account or address.
void SignallingServer::shareGuess(const Connection* c) {
  if (!bus_) return;
  // Every node counts every wrong code, so a source is slowed and locked out the same on all of them.
  bus_->broadcast({{"kind", "guess"}, {"byAccount", countsByAccount(c->supporter)}, {"key", guessKeyOf(c)}});
}

}  // namespace korventa::server
