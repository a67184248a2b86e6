#pragma once
// What goes through PostgreSQL's NOTIFY between the nodes of a cluster. A message is one JSON object
// with the sending node's ID beside it (the envelope). A NOTIFY payload holds at most 8,000 bytes: an
// envelope that fits goes inline ("i" + the envelope), a larger one is stored as a row of
// cluster_messages and the payload names the row ("r" + its key).

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace korventa::server::cluster {

// PostgreSQL refuses payloads of 8,000 bytes and more; the prefix counts.
inline constexpr qsizetype kMaxNotifyPayload = 7999;

struct Envelope {
  QString from;         // the sending node's ID
  QJsonObject message;  // with "kind" saying what it is
  qint64 sentAtUs = 0;  // when it was sent, microseconds of the sender's wall clock ("at"; 0: not said)
};

// Microseconds of this host's wall clock, for Envelope::sentAtUs.
qint64 wallClockUs();

QByteArray encodeEnvelope(const Envelope& envelope);
std::optional<Envelope> decodeEnvelope(const QByteArray& bytes);

// The payload that carries `envelope` inline, or nothing when it is too large and needs a row.
std::optional<QByteArray> inlinePayload(const QByteArray& envelope);
QByteArray rowPayload(qint64 rowKey);

struct Payload {
  std::optional<QByteArray> envelope;  // inline
  std::optional<qint64> rowKey;        // in a row
};
// Empty (neither set) for a payload of neither form.
Payload readPayload(const QByteArray& payload);

// A node's ID: 16 random lower-case hex digits. Its channel: korventa_node_<ID>.
bool isNodeId(const QString& id);
QString channelOf(const QString& nodeId);
inline constexpr char kBroadcastChannel[] = "korventa_all";

}  // namespace korventa::server::cluster
