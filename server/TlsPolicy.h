#pragma once
// The TLS the server speaks: TLS 1.2 and 1.3 only, and of TLS 1.2 only the suites with forward secrecy
// and authenticated encryption (ECDHE with AES-GCM or ChaCha20-Poly1305); no CBC suite. Key exchange on
// X25519 first, then P-256: the groups clients send a key share for, so the handshake needs no second
// round trip, and the cheapest ones to compute (P-384, which the TLS library would otherwise choose first,
// costs several times as much and a HelloRetryRequest).

#include <QList>
#include <QSslCipher>
#include <QSslEllipticCurve>

namespace korventa::server {

// The ciphers of `offered` that the server accepts, in their order.
QList<QSslCipher> acceptedCiphers(const QList<QSslCipher>& offered);

// The key exchange groups in the server's order of preference: X25519, P-256, P-384.
QList<QSslEllipticCurve> keyExchangeGroups();

}  // namespace korventa::server
