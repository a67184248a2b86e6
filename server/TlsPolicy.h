#pragma once
// The TLS the server speaks: TLS 1.2 and 1.3 only, and of TLS 1.2 only the suites with forward secrecy
// and authenticated encryption (ECDHE with AES-GCM or ChaCha20-Poly1305); no CBC suite.

#include <QList>
#include <QSslCipher>

namespace korventa::server {

// The ciphers of `offered` that the server accepts, in their order.
QList<QSslCipher> acceptedCiphers(const QList<QSslCipher>& offered);

}  // namespace korventa::server
