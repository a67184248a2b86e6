/*
 * Translates between the JSON text of the signalling connection and typed C++ values. Incoming
 * bytes are parsed once and the "type" string selects which inbound struct is filled; outgoing
 * messages are built as JSON objects that compactJson() turns into bytes. Fields a message cannot
 * do without make the whole message unreadable when absent, while others fall back to a default.
 * No state is kept between calls.
 */
#include "signalling/SignalProtocol.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace korventa {

namespace {

// Tells an absent or wrongly typed value (nullopt) from a string that is present but empty, which
// is returned as it is.
std::optional<QString> stringAt(const QJsonObject& object, QLatin1StringView key) {
  const QJsonValue value = object.value(key);
  if (!value.isString()) return std::nullopt;
  return value.toString();
}

QString stringOr(const QJsonObject& object, QLatin1StringView key, const QString& fallback) {
  return stringAt(object, key).value_or(fallback);
}

// All or nothing: one entry that is not an object empties the whole list, so a caller never gets a
// partly usable one. What the objects contain is not examined here.
QJsonArray iceServersOf(const QJsonObject& object) {
  const QJsonValue value = object.value(QLatin1StringView("iceServers"));
  if (!value.isArray()) return {};
  const QJsonArray entries = value.toArray();
  for (const QJsonValue& entry : entries) {
    if (!entry.isObject()) return {};
  }
  return entries;
}

QJsonObject withSessionId(const char* type, const QString& sessionId) {
  return QJsonObject{{QStringLiteral("type"), QString::fromLatin1(type)},
                     {QStringLiteral("sessionId"), sessionId}};
}

}  // namespace

std::optional<InboundMessage> readSignalMessage(const QByteArray& utf8) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
  // An array at the top level is valid JSON but no message, so it is refused like a syntax error.
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonObject message = document.object();
  const std::optional<QString> type = stringAt(message, QLatin1StringView("type"));
  if (!type) return std::nullopt;

  if (*type == u"registered") {
    const auto deviceId = stringAt(message, QLatin1StringView("deviceId"));
    const auto code = stringAt(message, QLatin1StringView("code"));
    if (!deviceId || !code) return std::nullopt;
    // The secret stays optional: without one the registration is still read, and the field is
    // nullopt.
    return inbound::Registered{*deviceId, *code, stringAt(message, QLatin1StringView("deviceSecret"))};
  }
  if (*type == u"code") {
    const auto code = stringAt(message, QLatin1StringView("code"));
    if (!code) return std::nullopt;
    // Only the exact word "guesses" sets the flag; a missing or different reason leaves it false
    // and the code is still delivered.
    return inbound::Code{*code, stringOr(message, QLatin1StringView("reason"), {}) == u"guesses"};
  }
  if (*type == u"connection-request") {
    // A missing session ID does not reject the message here or in the branches below; it arrives
    // as an empty string, which the receiver has to expect.
    return inbound::ConnectionRequest{stringOr(message, QLatin1StringView("sessionId"), {}), readRequester(message)};
  }
  if (*type == u"session-start") {
    // Without a "role" string the agent is taken to be the answering side.
    return inbound::SessionStart{stringOr(message, QLatin1StringView("sessionId"), {}),
                                 stringOr(message, QLatin1StringView("role"), QStringLiteral("answerer")),
                                 iceServersOf(message)};
  }
  if (*type == u"signal") {
    const QJsonValue data = message.value(QLatin1StringView("data"));
    // Data of another JSON type becomes an empty object, so the receiver can look up keys without
    // checking the type first.
    return inbound::Signal{stringOr(message, QLatin1StringView("sessionId"), {}),
                           data.isObject() ? data.toObject() : QJsonObject()};
  }
  if (*type == u"session-end") {
    return inbound::SessionEnd{stringOr(message, QLatin1StringView("sessionId"), {}),
                               stringOr(message, QLatin1StringView("reason"), {})};
  }
  // An unknown type gives the same nullopt as malformed input, so the caller cannot tell the two
  // apart.
  return std::nullopt;
}

// The two optional values are treated differently: "deviceSecret" is in every register message,
// empty when there is none, while "deviceId" is left out entirely until one is known.
QJsonObject registerMessage(const QString& name, const std::optional<QString>& deviceId,
                            const std::optional<QString>& deviceSecret) {
  QJsonObject message{{QStringLiteral("type"), QStringLiteral("register")},
                      {QStringLiteral("name"), name},
                      {QStringLiteral("deviceSecret"), deviceSecret.value_or(QString())}};
  if (deviceId) message.insert(QStringLiteral("deviceId"), *deviceId);
  return message;
}

QJsonObject signalMessage(const QString& sessionId, const QJsonObject& data) {
  QJsonObject message = withSessionId("signal", sessionId);
  message.insert(QStringLiteral("data"), data);
  return message;
}

QJsonObject acceptMessage(const QString& sessionId) { return withSessionId("accept", sessionId); }
QJsonObject rejectMessage(const QString& sessionId) { return withSessionId("reject", sessionId); }
QJsonObject hangupMessage(const QString& sessionId) { return withSessionId("hangup", sessionId); }

QJsonObject sessionReportMessage(const QString& sessionId, const QJsonObject& moved) {
  // The report starts as a copy of `moved`, and the type and session ID are inserted afterwards.
  // insert() replaces an existing key, so an entry of the same name in `moved` cannot change where
  // the report belongs.
  QJsonObject message = moved;
  message.insert(QStringLiteral("type"), QStringLiteral("session-report"));
  message.insert(QStringLiteral("sessionId"), sessionId);
  return message;
}

QByteArray compactJson(const QJsonObject& message) {
  return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

}  // namespace korventa
