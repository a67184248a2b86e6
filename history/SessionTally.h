#pragma once
// What moved in one remote session, counted as it happens: files with direction, name, size and
// SHA-256; for the clipboard and the chat only how many texts (and the clipboard's sizes), never what
// they said. It becomes the session's report to the server and the person's history entry.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace korventa {

class SessionTally {
 public:
  enum class Direction { toPerson, fromPerson };
  struct File {
    Direction direction = Direction::toPerson;
    QString name;
    qint64 size = 0;
    QByteArray sha256;  // 32 bytes
  };
  struct Count {
    qint64 count = 0;
    qint64 bytes = 0;
  };

  // Files listed by name; later ones are only counted (the server takes no more in one report).
  static constexpr int maxListedFiles = 64;
  // File names are cut to this many bytes of UTF-8 (a name on a Linux disk is never longer).
  static constexpr int maxNameBytes = 255;

  void clear() { *this = SessionTally(); }
  void fileMoved(Direction direction, const QString& name, qint64 size, const QByteArray& sha256);
  void clipboardMoved(Direction direction, qint64 bytes);
  void chatMoved(Direction direction);

  const QList<File>& files() const { return files_; }
  qint64 filesOmitted() const { return filesOmitted_; }
  Count clipboard(Direction direction) const { return clipboard_[index(direction)]; }
  qint64 chat(Direction direction) const { return chat_[index(direction)]; }

  // The report's keys: "files" [{direction, name, size, sha256}], "filesOmitted", "clipboard"
  // {toPerson, fromPerson: {count, bytes}}, "chat" {toPerson, fromPerson}.
  QJsonObject toJson() const;
  static QString directionName(Direction direction);

 private:
  static int index(Direction d) { return d == Direction::toPerson ? 0 : 1; }

  QList<File> files_;
  qint64 filesOmitted_ = 0;
  Count clipboard_[2];
  qint64 chat_[2] = {0, 0};
};

}  // namespace korventa
