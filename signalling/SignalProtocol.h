#pragma once
// The messages spoken with the signalling server: one JSON object per WebSocket text message.
// Reading is a pure function (text in, one typed message or nothing out), so it can be tested and fuzzed
// apart from the socket.

#include "signalling/Requester.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <variant>

namespace korventa {

namespace inbound {
// "registered": device ID and code required; the device secret comes when the server issues one.
struct Registered {
  QString deviceId;
  QString code;
  std::optional<QString> deviceSecret;
  friend bool operator==(const Registered&, const Registered&) = default;
};
// "code": required. `afterGuesses`: the server renewed it because too many wrong codes were tried
// ("reason": "guesses").
struct Code {
  QString code;
  bool afterGuesses = false;
  friend bool operator==(const Code&, const Code&) = default;
};
// "connection-request": a missing session ID reads as empty; who asks as readRequester (Requester.h)
// reads it.
struct ConnectionRequest {
  QString sessionId;
  Requester requester;
  friend bool operator==(const ConnectionRequest&, const ConnectionRequest&) = default;
};
// "session-start": role defaults to "answerer", iceServers to [] (also when any entry is not an object).
struct SessionStart {
  QString sessionId;
  QString role;
  QJsonArray iceServers;
  friend bool operator==(const SessionStart&, const SessionStart&) = default;
};
// "signal": data defaults to {}.
struct Signal {
  QString sessionId;
  QJsonObject data;
  friend bool operator==(const Signal&, const Signal&) = default;
};
// "session-end": missing keys read as empty strings.
struct SessionEnd {
  QString sessionId;
  QString reason;
  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};
}  // namespace inbound

using InboundMessage = std::variant<inbound::Registered, inbound::Code, inbound::ConnectionRequest,
                                    inbound::SessionStart, inbound::Signal, inbound::SessionEnd>;

// Reads the UTF-8 text of one inbound message. nullopt for anything that is to be ignored: not JSON, not
// an object, no string "type", an unknown type (names compare exactly, case included), or a
// "registered"/"code" message without its required strings. Keys not listed for a type are ignored.
std::optional<InboundMessage> readSignalMessage(const QByteArray& utf8);

// The largest inbound message the agent reads, in bytes (as the server's own limit); a larger one closes
// the connection.
inline constexpr qint64 kMaxInboundMessageBytes = 64 * 1024;

// Outbound messages, as JSON objects. "register" always carries "deviceSecret" (the empty string while
// none is stored): that tells the server this agent keeps the secret it is given.
QJsonObject registerMessage(const QString& name, const std::optional<QString>& deviceId,
                            const std::optional<QString>& deviceSecret);
QJsonObject signalMessage(const QString& sessionId, const QJsonObject& data);
QJsonObject acceptMessage(const QString& sessionId);
QJsonObject rejectMessage(const QString& sessionId);
QJsonObject hangupMessage(const QString& sessionId);
// "session-report": what moved in the session (`moved` holds "files", "filesOmitted", "clipboard" and
// "chat", history/SessionTally.h); a server that does not know it ignores it.
QJsonObject sessionReportMessage(const QString& sessionId, const QJsonObject& moved);

// Compact JSON text (no insignificant white space), UTF-8.
QByteArray compactJson(const QJsonObject& message);

}  // namespace korventa
