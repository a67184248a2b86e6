#pragma once
// The server's options in a file: one `key = value` per line, keys as the long command-line options
// without their dashes ("max-agents = 5000"), blank lines and lines starting with # or ; ignored. The
// value is everything after the first "=" with the spaces around it removed; it is not unquoted.

#include <QList>
#include <QString>

namespace korventa::server {

struct ConfigEntry {
  QString key;
  QString value;
  int line = 0;
};

struct ConfigFile {
  QString path;
  QList<ConfigEntry> entries;
  QString error;  // empty when the file was read and every line has the form above

  static constexpr qint64 kMaxBytes = 1024 * 1024;

  static ConfigFile read(const QString& path);
  static ConfigFile parse(const QString& path, const QByteArray& text);
  // "FILE:LINE" of an entry, for messages.
  QString where(const ConfigEntry& entry) const;
};

}  // namespace korventa::server
