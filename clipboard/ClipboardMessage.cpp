/*
 * Translates between clipboard texts and the JSON objects that carry them. readClipboardPiece()
 * checks one incoming object and turns it into a ClipboardPiece, giving nullopt for malformed
 * input. clipboardMessages() goes the other way, first cutting a text into pieces and then
 * wrapping each one, since the total must be known before the first message is built. No state is
 * kept between calls, so the caller supplies the transfer number.
 */
#include "clipboard/ClipboardMessage.h"

#include <QJsonValue>

#include <cmath>

namespace korventa {

namespace {

constexpr double kMaxWholeNumber = 9007199254740992.0;  // 2^53: JSON numbers stay exact up to here

std::optional<qint64> wholeNumber(const QJsonValue& value, double max) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  // The range is checked before the cast, because converting a double that qint64 cannot hold is
  // undefined. 3.0 passes; 3.5 and -1 do not.
  if (!std::isfinite(number) || number < 0 || number > max || std::floor(number) != number) return std::nullopt;
  return qint64(number);
}

}  // namespace

std::optional<ClipboardPiece> readClipboardPiece(const QJsonObject& message) {
  if (message.value(QLatin1String("kind")) != QJsonValue(clipboard::kind)) return std::nullopt;
  const QJsonValue text = message.value(QLatin1String("text"));
  if (!text.isString() || text.toString().size() > clipboard::maxPieceUnits) return std::nullopt;
  ClipboardPiece piece;
  piece.text = text.toString();
  const bool hasTransfer = message.contains(QLatin1String("transfer"));
  const bool hasPart = message.contains(QLatin1String("part"));
  const bool hasParts = message.contains(QLatin1String("parts"));
  // Without the three keys the defaults stand: part 0 of 1, a complete text on its own.
  if (!hasTransfer && !hasPart && !hasParts) return piece;
  if (!hasTransfer || !hasPart || !hasParts) return std::nullopt;
  const auto transfer = wholeNumber(message.value(QLatin1String("transfer")), kMaxWholeNumber);
  const auto parts = wholeNumber(message.value(QLatin1String("parts")), kMaxWholeNumber);
  const auto part = wholeNumber(message.value(QLatin1String("part")), kMaxWholeNumber);
  if (!transfer || !parts || !part || *parts < 1 || *part >= *parts) return std::nullopt;
  piece.transfer = *transfer;
  // Counts beyond what any text within the limit needs are kept just large enough to be refused.
  piece.parts = int(std::min<qint64>(*parts, clipboard::maxParts + 1));
  // Both are clamped before narrowing to int, which a count up to 2^53 would overflow. maxParts is
  // 129, so a count of 1000 becomes 130, which ClipboardReassembly::add() still refuses as too
  // large.
  piece.part = int(std::min<qint64>(*part, clipboard::maxParts + 1));
  return piece;
}

std::vector<QJsonObject> clipboardMessages(const QString& text, qint64 transfer) {
  std::vector<QString> pieces;
  // The pieces.empty() test lets an empty text through once, so it yields one empty piece rather
  // than no message.
  for (qsizetype start = 0; start < text.size() || pieces.empty();) {
    qsizetype length = std::min(clipboard::maxPieceUnits, text.size() - start);
    // If 8193 units have a high surrogate at index 8191, the pieces are 8191 and 2 units long. The
    // length > 1 test keeps a piece from shrinking to nothing, which would stall the loop.
    if (length > 1 && start + length < text.size() && text.at(start + length - 1).isHighSurrogate()) --length;
    pieces.push_back(text.mid(start, length));
    start += length;
  }
  std::vector<QJsonObject> messages;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    QJsonObject message{{QStringLiteral("kind"), clipboard::kind}, {QStringLiteral("text"), pieces[i]}};
    if (pieces.size() > 1) {
      message.insert(QStringLiteral("transfer"), double(transfer));
      message.insert(QStringLiteral("part"), int(i));
      message.insert(QStringLiteral("parts"), int(pieces.size()));
    }
    messages.push_back(message);
  }
  return messages;
}

QJsonObject clipboardRefusal(const QString& reason, std::optional<qint64> bytes) {
  QJsonObject message{{QStringLiteral("kind"), clipboard::refusedKind},
                      {QStringLiteral("reason"), reason},
                      {QStringLiteral("limit"), double(clipboard::maxTextBytes)}};
  if (bytes) message.insert(QStringLiteral("bytes"), double(*bytes));
  return message;
}

}  // namespace korventa
