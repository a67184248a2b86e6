#pragma once
// Random values and comparisons for the server's secrets (security codes, session IDs, device IDs).

#include <QByteArray>
#include <QString>

namespace korventa::server {

// `count` decimal digits from the system's cryptographic random source; leading zeros allowed.
QString randomDigits(int count);

// A nine-digit device ID without a leading zero, from the cryptographic random source.
QString randomDeviceId();

// `bytes` random bytes from the cryptographic random source, as lower-case hex.
QString randomToken(int bytes);

// Compares two byte strings in time that depends only on their lengths, never on where they differ.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

// True for exactly nine ASCII digits.
bool isWellFormedDeviceId(const QString& id);

}  // namespace korventa::server
