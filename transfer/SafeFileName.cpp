#include "transfer/SafeFileName.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace korventa::transfer {

namespace {

bool isUnsafeCharacter(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;   // control characters
  if (c >= 0x202A && c <= 0x202E) return true;                          // embeddings and overrides
  if (c >= 0x2066 && c <= 0x2069) return true;                          // isolates
  return c == 0x200E || c == 0x200F || c == 0x061C || c == 0xFEFF;      // marks, byte order mark
}

bool isTrimmed(QChar c) { return c.isSpace() || c == u'.'; }

// `text` cut to at most `maxBytes` of UTF-8, never in the middle of a character.
QString cutToBytes(const QString& text, qsizetype maxBytes) {
  qsizetype bytes = 0;
  qsizetype end = 0;
  while (end < text.size()) {
    const bool pair = text.at(end).isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate();
    const qsizetype units = pair ? 2 : 1;
    const qsizetype size = text.mid(end, units).toUtf8().size();
    if (bytes + size > maxBytes) break;
    bytes += size;
    end += units;
  }
  return text.left(end);
}

// Splits at the last dot that is not the first character: "a.tar.gz" → "a.tar" + ".gz".
qsizetype extensionStart(const QString& name) {
  const qsizetype dot = name.lastIndexOf(u'.');
  return dot > 0 ? dot : name.size();
}

// Stem and extension within maxNameBytes, cutting the stem (or, for an absurd extension, the whole).
QString fitName(const QString& stem, const QString& extension) {
  const qsizetype extensionBytes = extension.toUtf8().size();
  if (extensionBytes > 32) return cutToBytes(stem + extension, maxNameBytes);
  return cutToBytes(stem, maxNameBytes - extensionBytes) + extension;
}

bool isReservedDeviceName(const QString& name) {
  static const QRegularExpression reserved(QStringLiteral("^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\\..*)?$"),
                                           QRegularExpression::CaseInsensitiveOption);
  return reserved.match(name).hasMatch();
}

}  // namespace

QString safeBaseName(const QString& offered) {
  QString name = offered;
  const qsizetype separator = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
  if (separator >= 0) name = name.mid(separator + 1);

  QString clean;
  for (char32_t c : name.toUcs4()) {
    if (!isUnsafeCharacter(c)) clean += QString::fromUcs4(&c, 1);
  }
  qsizetype start = 0;
  while (start < clean.size() && isTrimmed(clean.at(start))) ++start;
  qsizetype end = clean.size();
  while (end > start && isTrimmed(clean.at(end - 1))) --end;
  clean = clean.mid(start, end - start);
  if (clean.isEmpty()) return fallbackName;
  if (isReservedDeviceName(clean)) clean.prepend(u'_');

  const qsizetype dot = extensionStart(clean);
  const QString fitted = fitName(clean.left(dot), clean.mid(dot));
  return fitted.isEmpty() ? fallbackName : fitted;
}

QString numberedName(const QString& name, int n) {
  // The number must survive the cut: the stem gives way, not " (n)" or the extension.
  const QString suffix = QStringLiteral(" (%1)").arg(n);
  const qsizetype dot = extensionStart(name);
  QString stem = name.left(dot);
  QString extension = name.mid(dot);
  if (extension.toUtf8().size() > 32) {
    stem = name;
    extension.clear();
  }
  return cutToBytes(stem, maxNameBytes - suffix.toUtf8().size() - extension.toUtf8().size()) + suffix + extension;
}

bool isTaken(const QDir& folder, const QString& name) {
  const QFileInfo entry(folder.filePath(name));
  return entry.exists() || entry.isSymLink();  // a dangling link is taken too
}

QString freeNameIn(const QDir& folder, const QString& name) {
  if (!isTaken(folder, name)) return name;
  for (int n = 1;; ++n) {
    const QString candidate = numberedName(name, n);
    if (!isTaken(folder, candidate)) return candidate;
  }
}

}  // namespace korventa::transfer
