/*
 * Renders an audit record as one line, either as JSON for export or as text for reading.
 * auditJson() builds the object that auditJsonLine() serialises, while auditTextLine() joins
 * fields made by who() and movedText(). Both leave out an empty outcome and a negative duration,
 * and both show what was moved only for reports. The functions keep no state and change nothing in
 * the record.
 */
#include "server/audit/AuditFormat.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

namespace korventa::server {
namespace {

QString utcTime(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// In double quotes; quotes, backslashes and control characters escaped, so that a name can neither end
// the line nor pass for another field.
QString quoted(const QString& s) {
  QString out = QStringLiteral("\"");
  for (QChar ch : s) {
    const char16_t u = ch.unicode();
    if (u == u'"' || u == u'\\') {
      out += QLatin1Char('\\');
      out += ch;
    } else if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029) {
      out += QStringLiteral("\\u%1").arg(static_cast<int>(u), 4, 16, QLatin1Char('0'));
    } else {
      out += ch;
    }
  }
  return out + QLatin1Char('"');
}

// The typed name appears in both cases, as it is only what the requester claimed. The account's
// names appear only when the server verified them.
QString who(const AuditEvent& e) {
  QStringList parts;
  if (e.verified) {
    // One arg() call with all three values fills the places in a single pass, so a "%2" inside a
    // name is left as text.
    parts << QStringLiteral("account %1 (%2, %3)").arg(quoted(e.account), quoted(e.displayName), quoted(e.organisation));
  } else {
    parts << QStringLiteral("not verified");
  }
  parts << QStringLiteral("typed %1").arg(quoted(e.typedName));
  parts << QStringLiteral("from %1").arg(e.address);
  return parts.join(QLatin1Char(' '));
}

// Reads two shapes: with `key`, the direction holds an object (clipboard); without it, the
// direction is the number itself (chat). Anything absent or not a number counts as 0.
qint64 count(const QJsonObject& o, const char* direction, const char* key = nullptr) {
  const QJsonValue v = o.value(QLatin1String(direction));
  return static_cast<qint64>(key ? v.toObject().value(QLatin1String(key)).toDouble() : v.toDouble());
}

QString movedText(const QJsonObject& moved) {
  QStringList parts;
  for (const QJsonValue& v : moved.value(QLatin1String("files")).toArray()) {
    const QJsonObject f = v.toObject();
    parts << QStringLiteral("file %1 %2 %3 bytes sha256 %4")
                 .arg(f.value(QLatin1String("direction")).toString(), quoted(f.value(QLatin1String("name")).toString()))
                 .arg(static_cast<qint64>(f.value(QLatin1String("size")).toDouble()))
                 .arg(f.value(QLatin1String("sha256")).toString());
  }
  // Zero or a missing value adds no part to the line.
  if (const qint64 omitted = static_cast<qint64>(moved.value(QLatin1String("filesOmitted")).toDouble())) {
    parts << QStringLiteral("%1 more files").arg(omitted);
  }
  // Clipboard and chat are printed even when nothing moved: a missing object reads as empty and
  // gives zeros.
  const QJsonObject clipboard = moved.value(QLatin1String("clipboard")).toObject();
  parts << QStringLiteral("clipboard toPerson %1 (%2 bytes) fromPerson %3 (%4 bytes)")
               .arg(count(clipboard, "toPerson", "count"))
               .arg(count(clipboard, "toPerson", "bytes"))
               .arg(count(clipboard, "fromPerson", "count"))
               .arg(count(clipboard, "fromPerson", "bytes"));
  const QJsonObject chat = moved.value(QLatin1String("chat")).toObject();
  parts << QStringLiteral("chat toPerson %1 fromPerson %2").arg(count(chat, "toPerson")).arg(count(chat, "fromPerson"));
  return parts.join(QStringLiteral("; "));
}

}  // namespace

// JSON numbers are doubles here, exact up to 2^53, which is far above any present time in
// milliseconds. The fields listed first are present in each object, even when empty, so an
// importer can rely on them.
QJsonObject auditJson(const AuditRecord& record) {
  const AuditEvent& e = record.event;
  QJsonObject o{{"seq", static_cast<double>(record.seq)},
                {"at", utcTime(e.atMs)},
                {"atMs", static_cast<double>(e.atMs)},
                {"kind", kindName(e.kind)},
                {"sessionId", e.sessionId},
                {"deviceId", e.deviceId},
                {"verified", e.verified},
                {"account", e.account},
                {"displayName", e.displayName},
                {"organisation", e.organisation},
                {"typedName", e.typedName},
                {"address", e.address}};
  if (!e.outcome.isEmpty()) o.insert("outcome", e.outcome);
  // A duration of 0 is real and kept; only the -1 for "does not apply" is left out, so a reader
  // never meets it.
  if (e.durationMs >= 0) o.insert("durationMs", static_cast<double>(e.durationMs));
  if (e.kind == AuditEvent::Kind::report) o.insert("moved", e.moved);
  return o;
}

// Compact JSON escapes newlines inside strings, so the one added here is the only one and each
// record stays on its line.
QByteArray auditJsonLine(const AuditRecord& record) {
  return QJsonDocument(auditJson(record)).toJson(QJsonDocument::Compact) + '\n';
}

// Fields are set apart by two spaces, while the words within a field have one, which keeps the
// line easy to split by eye.
QString auditTextLine(const AuditRecord& record) {
  const AuditEvent& e = record.event;
  QStringList parts{utcTime(e.atMs), kindName(e.kind)};
  if (!e.outcome.isEmpty()) parts << e.outcome;
  parts << QStringLiteral("device %1").arg(e.deviceId);
  if (!e.sessionId.isEmpty()) parts << QStringLiteral("session %1").arg(e.sessionId);  // a refused connect has none
  // Seconds with one decimal: 12345 ms is shown as "after 12.3 s".
  if (e.durationMs >= 0) parts << QStringLiteral("after %1 s").arg(QString::number(e.durationMs / 1000.0, 'f', 1));
  parts << who(e);
  if (e.kind == AuditEvent::Kind::report) parts << movedText(e.moved);
  return parts.join(QStringLiteral("  "));
}

}  // namespace korventa::server
