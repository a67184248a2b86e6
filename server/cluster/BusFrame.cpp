/*
 * Turns messages between nodes into bytes and back, and decides whether they travel inside the
 * notification or as a row. A sender calls encodeEnvelope and then inlinePayload or rowPayload; a
 * receiver calls readPayload and then decodeEnvelope, which gives nothing for a malformed
 * envelope.
 */
#include "server/cluster/BusFrame.h"

#include <QJsonDocument>

#include <chrono>

namespace korventa::server::cluster {

QByteArray encodeEnvelope(const Envelope& envelope) {
  QJsonObject o{{"from", envelope.from}, {"m", envelope.message}};
  // JSON numbers are doubles; present-day microseconds, about 1.8e15, lie below 2^53 and stay
  // exact.
  if (envelope.sentAtUs > 0) o.insert("at", static_cast<double>(envelope.sentAtUs));
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

qint64 wallClockUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<Envelope> decodeEnvelope(const QByteArray& bytes) {
  const QJsonDocument doc = QJsonDocument::fromJson(bytes);
  if (!doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  const QString from = o.value("from").toString();
  if (!isNodeId(from) || !o.value("m").isObject()) return std::nullopt;
  // A missing "at" becomes 0, the value for "not said".
  Envelope e{from, o.value("m").toObject(), static_cast<qint64>(o.value("at").toDouble())};
  if (!e.message.value("kind").isString()) return std::nullopt;
  return e;
}

std::optional<QByteArray> inlinePayload(const QByteArray& envelope) {
  // An envelope of 7998 bytes still fits with its prefix; one of 7999 needs a row.
  if (envelope.size() + 1 > kMaxNotifyPayload) return std::nullopt;
  return QByteArray("i") + envelope;
}

QByteArray rowPayload(qint64 rowKey) { return QByteArray("r") + QByteArray::number(rowKey); }

Payload readPayload(const QByteArray& payload) {
  Payload out;
  if (payload.startsWith('i')) {
    out.envelope = payload.mid(1);
  } else if (payload.startsWith('r')) {
    bool ok = false;
    const qint64 key = payload.mid(1).toLongLong(&ok);
    // "r42" gives 42. The largest qint64 has 19 digits, so longer payloads cannot be a plain key.
    if (ok && key > 0 && payload.size() <= 21) out.rowKey = key;
  }
  return out;
}

bool isNodeId(const QString& id) {
  if (id.size() != 16) return false;
  for (QChar c : id) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
}

QString channelOf(const QString& nodeId) { return QStringLiteral("korventa_node_") + nodeId; }

}  // namespace korventa::server::cluster
