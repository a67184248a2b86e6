#pragma once
// Time-based one-time passwords (RFC 6238 over RFC 4226's HOTP): HMAC-SHA-1 of the 30-second step
// counter, truncated to 6 digits, as every authenticator app makes them by default.

#include <QByteArray>
#include <QString>

#include <optional>

namespace korventa::server {

inline constexpr int kTotpStepSeconds = 30;
inline constexpr int kTotpDigits = 6;
inline constexpr int kTotpSecretBytes = 20;  // 160 bits, the HMAC-SHA-1 block's recommended key size

// The code for `counter` (HOTP), `digits` long with leading zeros.
QString hotpCode(const QByteArray& secret, quint64 counter, int digits = kTotpDigits);

// The step counter of a Unix time in seconds.
inline qint64 totpStep(qint64 unixSeconds) { return unixSeconds / kTotpStepSeconds; }

// The step `code` belongs to when it matches the step of `unixSeconds` or one step before or after it;
// empty when it matches none, or when it is not `kTotpDigits` digits.
std::optional<qint64> matchingTotpStep(const QByteArray& secret, const QString& code, qint64 unixSeconds);

// RFC 4648 base32 without padding (what authenticator apps read), and back; empty on a bad character.
QString base32Encode(const QByteArray& bytes);
std::optional<QByteArray> base32Decode(const QString& text);

// The enrolment URI authenticator apps read: otpauth://totp/Issuer:login?secret=…&issuer=…
QString otpauthUri(const QString& issuer, const QString& login, const QByteArray& secret);

}  // namespace korventa::server
