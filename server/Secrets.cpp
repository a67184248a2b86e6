/*
 * Draws IDs, codes and tokens from the system's random generator, and checks the form and equality
 * of such values.
 */
#include "server/Secrets.h"

#include <QRandomGenerator>

namespace korventa::server {

QString randomDigits(int count) {
  QString out;
  out.reserve(count);
  auto* rng = QRandomGenerator::system();
  for (int i = 0; i < count; ++i) out.append(QChar(u'0' + rng->bounded(10)));
  return out;
}

QString randomDeviceId() {
  // The upper bound is exclusive, so the result runs from 100000000 to 999999999 and passes
  // isWellFormedDeviceId().
  return QString::number(QRandomGenerator::system()->bounded(100000000, 1000000000));
}

QString randomToken(int bytes) {
  QByteArray raw(bytes, Qt::Uninitialized);
  auto* rng = QRandomGenerator::system();
  for (int i = 0; i < bytes; ++i) raw[i] = static_cast<char>(rng->bounded(256));
  // Hex doubles the length: 16 bytes give 32 characters.
  return QString::fromLatin1(raw.toHex());
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b) {
  // Walk the longer length in full so that a length mismatch costs as much as a content mismatch.
  const qsizetype n = std::max(a.size(), b.size());
  // Starting at 1 for unequal lengths keeps the zero padding below from making "a" equal to "a\0".
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (qsizetype i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool isWellFormedDeviceId(const QString& id) {
  if (id.size() != 9) return false;
  for (QChar c : id) {
    // An explicit range, because QChar::isDigit() would also accept digits of other scripts.
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

}  // namespace korventa::server
