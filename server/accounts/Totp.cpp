/*
 * Makes and checks one-time codes and puts the secret into the form that authenticator apps read.
 * matchingTotpStep() turns the time into a step and compares the code with what hotpCode() gives
 * for that step and its neighbours. It returns the step itself, so that the caller can refuse a
 * second use. Nothing is kept between calls, and the enrolment URI states the same digits and
 * period that the check uses.
 */
#include "server/accounts/Totp.h"

#include "server/Secrets.h"

#include <QMessageAuthenticationCode>
#include <QUrl>

namespace korventa::server {
namespace {
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

QString hotpCode(const QByteArray& secret, quint64 counter, int digits) {
  QByteArray message(8, '\0');
  // HOTP wants the counter as eight bytes, highest first, so it is filled from the end: 258 ends
  // in 01 02.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<char>(counter & 0xff);
    counter >>= 8;
  }
  const QByteArray mac = QMessageAuthenticationCode::hash(message, secret, QCryptographicHash::Sha1);
  // The low four bits give an offset from 0 to 15, so the four bytes read from there end at index
  // 18 at most, inside SHA-1's 20.
  const int offset = mac[mac.size() - 1] & 0x0f;
  // The top bit is masked off, leaving 31 bits that read the same signed or unsigned. The casts
  // through uchar keep bytes above 0x7f from spreading their sign over the others.
  const quint32 binary = (static_cast<quint32>(static_cast<uchar>(mac[offset]) & 0x7f) << 24) |
                         (static_cast<quint32>(static_cast<uchar>(mac[offset + 1])) << 16) |
                         (static_cast<quint32>(static_cast<uchar>(mac[offset + 2])) << 8) |
                         static_cast<quint32>(static_cast<uchar>(mac[offset + 3]));
  // Six digits give a modulus of 1000000, so 5000042 becomes 42 and is padded to "000042".
  quint64 modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  return QStringLiteral("%1").arg(binary % modulus, digits, 10, QLatin1Char('0'));
}

std::optional<qint64> matchingTotpStep(const QByteArray& secret, const QString& code, qint64 unixSeconds) {
  if (code.size() != kTotpDigits) return std::nullopt;
  for (const QChar c : code) {
    if (c < u'0' || c > u'9') return std::nullopt;
  }
  const qint64 now = totpStep(unixSeconds);
  std::optional<qint64> match;
  // Every candidate is computed and compared, so the time taken tells nothing about which one matched.
  for (qint64 step = now - 1; step <= now + 1; ++step) {
    // In the first step after the epoch there is no earlier one; -1 would turn into a huge
    // unsigned counter.
    if (step < 0) continue;
    // The comparison stands before `!match` on purpose: the other way round, && would skip it
    // after a match. At 59 seconds the steps tried are 0, 1 and 2.
    if (constantTimeEquals(hotpCode(secret, static_cast<quint64>(step)).toLatin1(), code.toLatin1()) && !match) {
      match = step;
    }
  }
  return match;
}

// Bits left over at the end are padded with zeros on the right: the single byte "f" gives 01100
// and 110(00), "MY". Used bits stay in `buffer` and shift out at the top, as the mask ignores
// them.
QString base32Encode(const QByteArray& bytes) {
  QString out;
  quint32 buffer = 0;
  int bits = 0;
  for (const char byte : bytes) {
    buffer = (buffer << 8) | static_cast<uchar>(byte);
    bits += 8;
    while (bits >= 5) {
      out += QLatin1Char(kBase32Alphabet[(buffer >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  if (bits > 0) out += QLatin1Char(kBase32Alphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

// Takes either case and stops at the first "=". Fewer than eight bits left at the end are padding
// and are dropped, so "MY" gives "f" again.
std::optional<QByteArray> base32Decode(const QString& text) {
  QByteArray out;
  quint32 buffer = 0;
  int bits = 0;
  for (const QChar c : text) {
    if (c == u'=') break;
    const int value = QByteArray(kBase32Alphabet).indexOf(static_cast<char>(c.toUpper().toLatin1()));
    // The test on the original character is needed because some letters outside ASCII have an
    // ASCII capital: "ſ" becomes "S" and would pass.
    if (value < 0 || c.unicode() > 127) return std::nullopt;
    buffer = (buffer << 5) | static_cast<quint32>(value);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

QString otpauthUri(const QString& issuer, const QString& login, const QByteArray& secret) {
  // The colon stays unencoded because it separates the issuer from the login in the label.
  const QString label = QString::fromLatin1(QUrl::toPercentEncoding(issuer + QLatin1Char(':') + login, ":"));
  return QStringLiteral("otpauth://totp/%1?secret=%2&issuer=%3&algorithm=SHA1&digits=%4&period=%5")
      .arg(label, base32Encode(secret), QString::fromLatin1(QUrl::toPercentEncoding(issuer)))
      .arg(kTotpDigits)
      .arg(kTotpStepSeconds);
}

}  // namespace korventa::server
