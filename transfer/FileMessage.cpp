#include "transfer/FileMessage.h"

#include <QJsonDocument>
#include <QtEndian>

#include <cmath>

namespace korventa::transfer {

namespace {

constexpr char kMagic[4] = {'K', 'V', 'F', '1'};
constexpr double kMaxWhole = 9007199254740992.0;  // 2^53

std::optional<qint64> whole(const QJsonValue& value, double max) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  if (std::trunc(number) != number || number < 0 || number > max) return std::nullopt;
  return static_cast<qint64>(number);
}

std::optional<quint32> transferId(const QJsonObject& message) {
  const std::optional<qint64> id = whole(message.value(QLatin1String("id")), 4294967295.0);
  if (!id || *id == 0) return std::nullopt;
  return static_cast<quint32>(*id);
}

std::optional<FileMessage> decodeChunk(const QByteArray& bytes) {
  if (bytes.size() < chunkHeaderBytes || bytes.size() > maxChunkBytes) return std::nullopt;
  const auto* raw = reinterpret_cast<const uchar*>(bytes.constData());
  FileMessage message;
  message.kind = FileMessage::Kind::chunk;
  message.id = qFromBigEndian<quint32>(raw + 4);
  const quint64 offset = qFromBigEndian<quint64>(raw + 8);
  if (message.id == 0 || offset > static_cast<quint64>(kMaxWhole)) return std::nullopt;
  message.chunk = FileChunk{message.id, static_cast<qint64>(offset), bytes.mid(chunkHeaderBytes)};
  return message;
}

std::optional<QByteArray> hash(const QJsonValue& value) {
  const QString text = value.toString();
  if (!value.isString() || text.size() != 64) return std::nullopt;
  for (const QChar c : text) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return std::nullopt;
  }
  return QByteArray::fromHex(text.toLatin1());
}

std::optional<QString> shortText(const QJsonValue& value, qsizetype maxCharacters) {
  if (!value.isString() || value.toString().size() > maxCharacters) return std::nullopt;
  return value.toString();
}

// A reply to a transfer: accepted, refused, progress, saved, failed.
std::optional<FileMessage> decodeReply(const QString& kind, const QJsonObject& object, quint32 id) {
  FileMessage message;
  message.id = id;
  if (kind == QLatin1String("fileAccepted")) {
    message.kind = FileMessage::Kind::accepted;
    return message;
  }
  if (kind == QLatin1String("fileProgress")) {
    const std::optional<qint64> received = whole(object.value(QLatin1String("received")), kMaxWhole);
    if (!received) return std::nullopt;
    message.kind = FileMessage::Kind::progress;
    message.received = *received;
    return message;
  }
  const bool refusedOrFailed = kind == QLatin1String("fileRefused") || kind == QLatin1String("fileFailed");
  if (!refusedOrFailed && kind != QLatin1String("fileSaved")) return std::nullopt;
  const std::optional<QString> text =
      shortText(object.value(refusedOrFailed ? QLatin1String("reason") : QLatin1String("name")), 1024);
  if (!text) return std::nullopt;
  message.kind = kind == QLatin1String("fileRefused") ? FileMessage::Kind::refused
                 : kind == QLatin1String("fileFailed") ? FileMessage::Kind::failed
                                                       : FileMessage::Kind::saved;
  message.text = *text;
  return message;
}

std::optional<FileMessage> decodeControl(const QByteArray& bytes) {
  if (bytes.size() > maxControlMessageBytes) return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(bytes);
  if (!document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();
  const QString kind = object.value(QLatin1String("kind")).toString();
  if (kind == QLatin1String("fileRequest")) {
    const QJsonValue reason = object.value(QLatin1String("reason"));
    const std::optional<QString> text =
        reason.isUndefined() ? std::optional<QString>(QString()) : shortText(reason, maxRequestReasonCharacters);
    if (!text) return std::nullopt;
    FileMessage message;
    message.kind = FileMessage::Kind::request;
    message.text = *text;
    return message;
  }
  const std::optional<quint32> id = transferId(object);
  if (!id) return std::nullopt;
  FileMessage message;
  message.id = *id;
  if (kind == QLatin1String("fileOffer")) {
    const QJsonValue name = object.value(QLatin1String("name"));
    const std::optional<qint64> size = whole(object.value(QLatin1String("size")), kMaxWhole);
    if (!name.isString() || name.toString().isEmpty() || name.toString().size() > maxOfferedNameCharacters || !size) {
      return std::nullopt;
    }
    message.kind = FileMessage::Kind::offer;
    message.offer = FileOffer{*id, name.toString(), *size};
    return message;
  }
  if (kind == QLatin1String("fileEnd")) {
    const std::optional<QByteArray> sha256 = hash(object.value(QLatin1String("sha256")));
    if (!sha256) return std::nullopt;
    message.kind = FileMessage::Kind::end;
    message.end = FileEnd{*id, *sha256};
    return message;
  }
  if (kind == QLatin1String("fileCancel")) {
    message.kind = FileMessage::Kind::cancel;
    return message;
  }
  return decodeReply(kind, object, *id);
}

QJsonObject withId(const char* kind, quint32 id) {
  return QJsonObject{{QStringLiteral("kind"), QLatin1String(kind)}, {QStringLiteral("id"), qint64(id)}};
}

}  // namespace

std::optional<FileMessage> decodeFileMessage(const QByteArray& bytes) {
  if (bytes.startsWith(QByteArray(kMagic, 4))) return decodeChunk(bytes);
  return decodeControl(bytes);
}

QByteArray encodeChunk(quint32 id, qint64 offset, const QByteArray& data) {
  QByteArray bytes(chunkHeaderBytes, '\0');
  std::copy(kMagic, kMagic + 4, bytes.data());
  qToBigEndian<quint32>(id, bytes.data() + 4);
  qToBigEndian<quint64>(static_cast<quint64>(offset), bytes.data() + 8);
  return bytes + data;
}

QJsonObject offer(const FileOffer& offer) {
  QJsonObject message = withId("fileOffer", offer.id);
  message.insert(QStringLiteral("name"), offer.name);
  message.insert(QStringLiteral("size"), offer.size);
  return message;
}

QJsonObject end(quint32 id, const QByteArray& sha256) {
  QJsonObject message = withId("fileEnd", id);
  message.insert(QStringLiteral("sha256"), QString::fromLatin1(sha256.toHex()));
  return message;
}

QJsonObject accepted(quint32 id) {
  QJsonObject message = withId("fileAccepted", id);
  message.insert(QStringLiteral("progressMs"), progressIntervalMs);
  return message;
}

QJsonObject refused(quint32 id, const QString& reason, std::optional<qint64> limit) {
  QJsonObject message = withId("fileRefused", id);
  message.insert(QStringLiteral("reason"), reason);
  if (limit) message.insert(QStringLiteral("limit"), *limit);
  return message;
}

QJsonObject progress(quint32 id, qint64 received) {
  QJsonObject message = withId("fileProgress", id);
  message.insert(QStringLiteral("received"), received);
  return message;
}

QJsonObject saved(quint32 id, const QString& name) {
  QJsonObject message = withId("fileSaved", id);
  message.insert(QStringLiteral("name"), name);
  return message;
}

QJsonObject failed(quint32 id, const QString& reason) {
  QJsonObject message = withId("fileFailed", id);
  message.insert(QStringLiteral("reason"), reason);
  return message;
}

QJsonObject cancel(quint32 id) { return withId("fileCancel", id); }

QJsonObject request(const QString& reason) {
  return QJsonObject{{QStringLiteral("kind"), QStringLiteral("fileRequest")}, {QStringLiteral("reason"), reason}};
}

bool isPersonsTransfer(const FileMessage& message) {
  return message.kind == FileMessage::Kind::request || message.id >= firstPersonTransferId;
}

}  // namespace korventa::transfer
