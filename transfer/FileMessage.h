#pragma once
// The messages of a file transfer on the data channel labelled "files" (ordered, reliable; the console
// opens it beside the input channel, so input never waits behind file data). JSON text messages steer a
// transfer; the file's bytes travel in binary chunks.
//
// Supporter → person:
//   {"kind":"fileOffer","id":7,"name":"setup.sh","size":123456}     asks the person to take a file
//   chunk (binary): "KVF1", id (uint32, big endian), offset (uint64, big endian), then the bytes;
//                   at most maxChunkBytes in all, in order, only after "fileAccepted"
//   {"kind":"fileEnd","id":7,"sha256":"<64 hex digits>"}           every byte sent; the file's hash
// Person → supporter:
//   {"kind":"fileAccepted","id":7,"progressMs":100}   "progressMs": the receiver confirms what it has at
//                                                     least this often while bytes come (not only every
//                                                     progressStep), so the sender may keep less in flight
//   {"kind":"fileRefused","id":7,"reason":"person"|"noAnswer"|"tooLarge"|"noSpace"|"notAllowed"|"busy",
//    "limit":<bytes, with tooLarge>}
//   {"kind":"fileProgress","id":7,"received":1048576}   what is on disk; the sender keeps at most
//                                                       maxUnacknowledgedBytes beyond it in flight
//   {"kind":"fileSaved","id":7,"name":"setup (1).sh"}   complete, hash checked, under this name
//   {"kind":"fileFailed","id":7,"reason":"hash"|"size"|"order"|"diskFull"|"writeError"}
// Either way:
//   {"kind":"fileCancel","id":7}                         the transfer ends; a partial file is deleted
//
// Files the person picked go the other way with the same messages, the agent sending and the console
// answering. The agent numbers its transfers from firstPersonTransferId up, the console below it, so that
// an id always tells whose transfer it is. The supporter may also ask for a file; only the person's choice
// in the file dialog ever sends one:
//   {"kind":"fileRequest","reason":"…"}                  supporter → person, a reason of at most 200 characters
// Pure functions.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace korventa::transfer {

inline constexpr qsizetype maxChunkBytes = 64 * 1024;
inline constexpr qsizetype chunkHeaderBytes = 16;
inline constexpr qsizetype maxChunkData = maxChunkBytes - chunkHeaderBytes;
inline constexpr qsizetype maxControlMessageBytes = 8 * 1024;
inline constexpr qint64 maxUnacknowledgedBytes = 8 * 1024 * 1024;
inline constexpr qint64 progressStep = 1024 * 1024;  // a "fileProgress" at least this often
inline constexpr int progressIntervalMs = 100;        // …and at most this long after the bytes it confirms
inline constexpr qsizetype maxOfferedNameCharacters = 1024;

inline const QString channelLabel = QStringLiteral("files");
inline constexpr quint32 firstPersonTransferId = 0x80000000u;
inline constexpr qsizetype maxRequestReasonCharacters = 200;

struct FileOffer {
  quint32 id = 0;
  QString name;  // as offered: never a path to use
  qint64 size = 0;
  friend bool operator==(const FileOffer&, const FileOffer&) = default;
};

struct FileChunk {
  quint32 id = 0;
  qint64 offset = 0;
  QByteArray data;
  friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

struct FileEnd {
  quint32 id = 0;
  QByteArray sha256;  // 32 bytes
  friend bool operator==(const FileEnd&, const FileEnd&) = default;
};

// One message of the files channel as read; everything else on it is dropped.
struct FileMessage {
  enum class Kind { offer, chunk, end, cancel, accepted, refused, progress, saved, failed, request };
  Kind kind = Kind::offer;
  FileOffer offer;  // offer
  FileChunk chunk;  // chunk
  FileEnd end;      // end
  quint32 id = 0;   // every kind but request
  QString text;     // refused, failed: the reason; saved: the name; request: the reason (may be empty)
  qint64 received = 0;  // progress
};

// Whether `message` belongs to a transfer of the person's files (else to one of the supporter's).
bool isPersonsTransfer(const FileMessage& message);

// A chunk starts with its magic bytes, a JSON text with "{". An id is a whole number 1…2^32−1, a size a whole
// number 0…2^53, a name a string of 1…maxOfferedNameCharacters; a chunk has at most maxChunkBytes and an
// offset up to 2^53; a hash is 64 hex digits; a request's reason a string of at most
// maxRequestReasonCharacters (or none); a reason or a saved name a string of at most 1024 characters. A JSON message over maxControlMessageBytes, of another kind or
// with a wrong type gives nullopt.
std::optional<FileMessage> decodeFileMessage(const QByteArray& bytes);

QByteArray encodeChunk(quint32 id, qint64 offset, const QByteArray& data);
QJsonObject offer(const FileOffer& offer);
QJsonObject end(quint32 id, const QByteArray& sha256);
QJsonObject accepted(quint32 id);
QJsonObject refused(quint32 id, const QString& reason, std::optional<qint64> limit = std::nullopt);
QJsonObject progress(quint32 id, qint64 received);
QJsonObject saved(quint32 id, const QString& name);
QJsonObject failed(quint32 id, const QString& reason);
QJsonObject cancel(quint32 id);
QJsonObject request(const QString& reason);

}  // namespace korventa::transfer
