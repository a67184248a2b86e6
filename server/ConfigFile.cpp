#include "server/ConfigFile.h"

#include <QFile>

namespace korventa::server {

ConfigFile ConfigFile::read(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    ConfigFile out;
    out.path = path;
    out.error = QStringLiteral("cannot read the config file %1: %2").arg(path, f.errorString());
    return out;
  }
  const QByteArray text = f.read(kMaxBytes + 1);
  if (text.size() > kMaxBytes) {
    ConfigFile out;
    out.path = path;
    out.error = QStringLiteral("the config file %1 is larger than %2 bytes").arg(path).arg(kMaxBytes);
    return out;
  }
  return parse(path, text);
}

ConfigFile ConfigFile::parse(const QString& path, const QByteArray& text) {
  ConfigFile out;
  out.path = path;
  const QList<QByteArray> lines = text.split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const int number = static_cast<int>(i + 1);
    const QString line = QString::fromUtf8(lines[i]).trimmed();
    if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';')) continue;
    const qsizetype equals = line.indexOf(u'=');
    const QString key = equals < 0 ? QString() : line.left(equals).trimmed();
    if (key.isEmpty()) {
      out.error = QStringLiteral("%1:%2: expected key = value").arg(path).arg(number);
      out.entries.clear();
      return out;
    }
    out.entries.append({key, line.mid(equals + 1).trimmed(), number});
  }
  return out;
}

QString ConfigFile::where(const ConfigEntry& entry) const {
  return QStringLiteral("%1:%2").arg(path).arg(entry.line);
}

}  // namespace korventa::server
