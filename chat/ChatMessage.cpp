/*
 * Checks, reads and builds the chat's JSON messages; decode() puts a received text through
 * checkText(), and refusal() builds the answer for one over the limit.
 */
#include "chat/ChatMessage.h"

namespace korventa::chat {

TextCheck checkText(const QString& text) {
  if (text.trimmed().isEmpty()) return TextCheck::empty;
  // Every UTF-16 unit is at least one UTF-8 byte: a longer text is too large without encoding it.
  if (text.size() > maxTextBytes || text.toUtf8().size() > maxTextBytes) return TextCheck::tooLarge;
  // The byte count decides: 2,000 euro signs are 2,000 units but 6,000 bytes, so too large.
  return TextCheck::ok;
}

std::optional<Decoded> decode(const QJsonObject& message) {
  if (message.value(QLatin1String("kind")).toString() != kind) return std::nullopt;
  const QJsonValue text = message.value(QLatin1String("text"));
  if (!text.isString()) return std::nullopt;
  Decoded decoded;
  // A text that fails still gives a Decoded, with text left empty, unlike nullopt.
  decoded.check = checkText(text.toString());
  if (decoded.check == TextCheck::ok) decoded.text = text.toString();
  return decoded;
}

QJsonObject message(const QString& text) {
  return QJsonObject{{QStringLiteral("kind"), kind}, {QStringLiteral("text"), text}};
}

QJsonObject refusal() {
  return QJsonObject{{QStringLiteral("kind"), refusedKind},
                     {QStringLiteral("reason"), tooLarge},
                     {QStringLiteral("limit"), maxTextBytes}};
}

}  // namespace korventa::chat
