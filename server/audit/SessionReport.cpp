/*
 * Checks a session report field by field and builds a new object from the values that pass. The
 * helpers return nothing for a bad value and a default for an absent one, and readSessionReport
 * gives up on the whole report at the first nothing it meets. Because the result is assembled from
 * known keys instead of copied, unknown keys in the message never reach it.
 */
#include "server/audit/SessionReport.h"

#include <QJsonArray>

#include <cmath>

namespace korventa::server {
namespace {

const QString kToPerson = QStringLiteral("toPerson");
const QString kFromPerson = QStringLiteral("fromPerson");

// Accepts JSON numbers without a fraction from 0 to `max`: with maxCount, 2147483647 passes, while
// 2147483648, -1, 3.5 and the string "3" do not. The range is checked before the cast because
// converting a double that does not fit a qint64 is undefined. Doubles hold every whole number up
// to 2^53, so sizes within maxBytes come through exactly.
std::optional<qint64> wholeNumber(const QJsonValue& v, qint64 max) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  if (!std::isfinite(d) || d < 0 || d > static_cast<double>(max) || d != std::floor(d)) return std::nullopt;
  return static_cast<qint64>(d);
}

// Missing: zero.
std::optional<qint64> countIn(const QJsonObject& o, const QString& key, qint64 max) {
  // A key that is present with null is not missing: it goes to wholeNumber, which refuses it.
  return o.contains(key) ? wholeNumber(o.value(key), max) : std::optional<qint64>(0);
}

// Missing: an empty object.
std::optional<QJsonObject> objectIn(const QJsonObject& o, const QString& key) {
  if (!o.contains(key)) return QJsonObject();
  const QJsonValue v = o.value(key);
  return v.isObject() ? std::optional(v.toObject()) : std::nullopt;
}

// The limit counts UTF-8 bytes, not characters: 200 times "é" is 400 bytes and is refused. Control
// characters are refused in both ranges, below 0x20 and from 0x7f to 0x9f.
bool isPrintableName(const QString& name) {
  const qsizetype bytes = name.toUtf8().size();
  if (bytes == 0 || bytes > report::maxNameBytes) return false;
  for (QChar ch : name) {
    const char16_t u = ch.unicode();
    if (u < 0x20 || (u >= 0x7f && u <= 0x9f)) return false;
  }
  return true;
}

// Upper-case digits are refused, so that a hash has only one spelling in the log.
bool isSha256(const QString& s) {
  if (s.size() != 64) return false;
  for (QChar ch : s) {
    if (!((ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'f'))) return false;
  }
  return true;
}

std::optional<QJsonObject> readFile(const QJsonValue& v) {
  if (!v.isObject()) return std::nullopt;
  const QJsonObject f = v.toObject();
  // A missing or non-string direction reads as an empty string, which matches neither allowed word
  // below.
  const QString direction = f.value(QLatin1String("direction")).toString();
  const QJsonValue name = f.value(QLatin1String("name"));
  const QJsonValue sha = f.value(QLatin1String("sha256"));
  const std::optional<qint64> size = wholeNumber(f.value(QLatin1String("size")), report::maxBytes);
  if ((direction != kToPerson && direction != kFromPerson) || !name.isString() || !isPrintableName(name.toString()) ||
      !size || !sha.isString() || !isSha256(sha.toString())) {
    return std::nullopt;
  }
  return QJsonObject{{"direction", direction}, {"name", name.toString()}, {"size", static_cast<double>(*size)},
                     {"sha256", sha.toString()}};
}

// A direction that is absent reads as an empty object and so as count 0 and bytes 0; one of
// another type than object spoils the report.
std::optional<QJsonObject> readClipboardDirection(const QJsonObject& clipboard, const QString& direction) {
  const std::optional<QJsonObject> o = objectIn(clipboard, direction);
  if (!o) return std::nullopt;
  const std::optional<qint64> count = countIn(*o, QStringLiteral("count"), report::maxCount);
  const std::optional<qint64> bytes = countIn(*o, QStringLiteral("bytes"), report::maxBytes);
  if (!count || !bytes) return std::nullopt;
  return QJsonObject{{"count", static_cast<double>(*count)}, {"bytes", static_cast<double>(*bytes)}};
}

}  // namespace

std::optional<QJsonObject> readSessionReport(const QJsonObject& message) {
  QJsonArray files;
  if (message.contains(QLatin1String("files"))) {
    const QJsonValue list = message.value(QLatin1String("files"));
    // The length is checked before any entry is read. After that, one bad entry rejects the
    // report, so a shortened list is never kept as if it were complete.
    if (!list.isArray() || list.toArray().size() > report::maxFiles) return std::nullopt;
    for (const QJsonValue& v : list.toArray()) {
      const std::optional<QJsonObject> file = readFile(v);
      if (!file) return std::nullopt;
      files.append(*file);
    }
  }
  const std::optional<qint64> omitted = countIn(message, QStringLiteral("filesOmitted"), report::maxCount);
  const std::optional<QJsonObject> clipboard = objectIn(message, QStringLiteral("clipboard"));
  const std::optional<QJsonObject> chat = objectIn(message, QStringLiteral("chat"));
  // The optionals are dereferenced just below, so this check has to stay ahead of those lines.
  if (!omitted || !clipboard || !chat) return std::nullopt;
  const std::optional<QJsonObject> clipboardTo = readClipboardDirection(*clipboard, kToPerson);
  const std::optional<QJsonObject> clipboardFrom = readClipboardDirection(*clipboard, kFromPerson);
  const std::optional<qint64> chatTo = countIn(*chat, kToPerson, report::maxCount);
  const std::optional<qint64> chatFrom = countIn(*chat, kFromPerson, report::maxCount);
  if (!clipboardTo || !clipboardFrom || !chatTo || !chatFrom) return std::nullopt;
  return QJsonObject{
      {"files", files},
      {"filesOmitted", static_cast<double>(*omitted)},
      {"clipboard", QJsonObject{{kToPerson, *clipboardTo}, {kFromPerson, *clipboardFrom}}},
      {"chat", QJsonObject{{kToPerson, static_cast<double>(*chatTo)}, {kFromPerson, static_cast<double>(*chatFrom)}}},
  };
}

}  // namespace korventa::server
