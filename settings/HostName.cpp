/*
 * Finds a display name by trying sources in order: the last PRETTY_HOSTNAME line of the
 * machine-info text, then the kernel's host name, then a fixed word. A source that cannot be read
 * or is blank after trimming simply yields to the next, so the result is never empty.
 */
#include "settings/HostName.h"

#include <QFile>
#include <QStringList>

#include <climits>
#include <unistd.h>

namespace korventa {

namespace {

// One value of an environment-style file (as systemd writes /etc/machine-info): either bare, or in
// double or single quotes, with backslash escapes outside single quotes.
QString unquote(QStringView raw) {
  QString out;
  QChar quote;
  for (qsizetype i = 0; i < raw.size(); ++i) {
    const QChar c = raw[i];
    if (quote.isNull() && (c == u'"' || c == u'\'')) {
      quote = c;
    } else if (!quote.isNull() && c == quote) {
      // Only the kind of quote that opened the section closes it: "Anna's PC" in double quotes
      // keeps its apostrophe.
      quote = QChar();
    } else if (c == u'\\' && quote != u'\'' && i + 1 < raw.size()) {
      // The escaped character is taken as it is, so \" does not end the quoted section. A
      // backslash at the very end has nothing to escape and is kept.
      out.append(raw[++i]);
    } else {
      out.append(c);
    }
  }
  return out;
}

QString prettyHostName(const QString& machineInfo) {
  QString value;
  const QStringList lines = machineInfo.split(u'\n');
  for (const QString& line : lines) {
    const QStringView trimmed = QStringView(line).trimmed();
    if (trimmed.startsWith(u'#')) continue;
    const QLatin1StringView key("PRETTY_HOSTNAME=");
    if (trimmed.startsWith(key)) value = unquote(trimmed.mid(key.size())).trimmed();  // last one wins
  }
  return value;
}

QString systemHostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so the buffer is terminated even if the name fills
  // the rest.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return QString::fromLocal8Bit(buffer).trimmed();
}

}  // namespace

QString computerNameFrom(const QString& machineInfo, const QString& hostName) {
  const QString pretty = prettyHostName(machineInfo);
  if (!pretty.isEmpty()) return pretty;
  if (!hostName.trimmed().isEmpty()) return hostName.trimmed();
  return QStringLiteral("Mac");
}

QString computerName() {
  QString machineInfo;
  QFile file(QStringLiteral("/etc/machine-info"));
  if (file.open(QIODevice::ReadOnly)) machineInfo = QString::fromUtf8(file.readAll());
  return computerNameFrom(machineInfo, systemHostName());
}

}  // namespace korventa
