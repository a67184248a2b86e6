/*
 * Keeps a running tally of one session and turns it into JSON. The methods that record something
 * check and limit it on entry, so toJson() can copy the stored values without checking them again.
 * Clipboard and chat totals sit in two-slot arrays, written and read through the same
 * index(direction), which keeps both sides agreed on the slot order.
 */
#include "history/SessionTally.h"

#include <QJsonArray>

namespace korventa {
namespace {

// Control characters become U+FFFD (a file name on the person's disk may hold a line feed); the name is
// cut to `maxBytes` of UTF-8, never inside a character.
QString printableName(const QString& name, int maxBytes) {
  QString out;
  qsizetype bytes = 0;
  for (qsizetype i = 0; i < name.size(); ++i) {
    const char16_t u = name[i].unicode();
    const bool pair = name[i].isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate();
    QString piece = pair ? name.mid(i, 2) : QString(name[i]);
    // The replacement takes 3 bytes of UTF-8, so a one-byte line feed counts as 3 towards the
    // limit. A valid surrogate pair stays whole and counts as 4.
    if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || (!pair && name[i].isSurrogate())) piece = QString(QChar(0xfffd));
    const qsizetype pieceBytes = piece.toUtf8().size();
    // Stops instead of skipping, so the result stands for an unbroken start of the name: with 254
    // of 255 bytes used, a two-byte "ü" ends it even if a one-byte letter follows.
    if (bytes + pieceBytes > maxBytes) break;
    out += piece;
    bytes += pieceBytes;
    if (pair) ++i;
  }
  return out.isEmpty() ? QStringLiteral("Datei") : out;
}

// Limits only the top; callers raise negative sizes to 0 first.
qint64 capped(qint64 value, qint64 max) { return value > max ? max : value; }

constexpr qint64 kMaxCount = 2147483647;
constexpr qint64 kMaxBytes = 9007199254740992;  // 2^53, the largest whole number JSON carries exactly

}  // namespace

void SessionTally::fileMoved(Direction direction, const QString& name, qint64 size, const QByteArray& sha256) {
  // A file whose hash is not 32 bytes is counted but not listed, so each listed file has a full
  // hash of 64 hex digits. The 65th valid file also ends up here.
  if (files_.size() >= maxListedFiles || sha256.size() != 32) {
    filesOmitted_ = capped(filesOmitted_ + 1, kMaxCount);
    return;
  }
  files_.append(File{direction, printableName(name, maxNameBytes), capped(qMax<qint64>(size, 0), kMaxBytes), sha256});
}

void SessionTally::clipboardMoved(Direction direction, qint64 bytes) {
  Count& c = clipboard_[index(direction)];
  c.count = capped(c.count + 1, kMaxCount);
  c.bytes = capped(c.bytes + qMax<qint64>(bytes, 0), kMaxBytes);
}

void SessionTally::chatMoved(Direction direction) {
  qint64& c = chat_[index(direction)];
  c = capped(c + 1, kMaxCount);
}

QString SessionTally::directionName(Direction direction) {
  return direction == Direction::toPerson ? QStringLiteral("toPerson") : QStringLiteral("fromPerson");
}

QJsonObject SessionTally::toJson() const {
  QJsonArray files;
  for (const File& f : files_) {
    // The cast to double loses nothing, because fileMoved() capped the size at 2^53.
    files.append(QJsonObject{{"direction", directionName(f.direction)},
                             {"name", f.name},
                             {"size", static_cast<double>(f.size)},
                             {"sha256", QString::fromLatin1(f.sha256.toHex())}});
  }
  auto clipboardJson = [this](Direction d) {
    const Count c = clipboard(d);
    return QJsonObject{{"count", static_cast<double>(c.count)}, {"bytes", static_cast<double>(c.bytes)}};
  };
  // Generic because the clipboard yields an object for each direction and the chat a plain number.
  auto byDirection = [](auto value) {
    return QJsonObject{{"toPerson", value(Direction::toPerson)}, {"fromPerson", value(Direction::fromPerson)}};
  };
  return QJsonObject{
      {"files", files},
      {"filesOmitted", static_cast<double>(filesOmitted_)},
      {"clipboard", byDirection(clipboardJson)},
      {"chat", byDirection([this](Direction d) { return static_cast<double>(chat(d)); })},
  };
}

}  // namespace korventa
