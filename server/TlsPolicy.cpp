/*
 * Filters the TLS library's ciphers by name and protocol, and turns a fixed preference list of
 * curve names into the groups that library supports.
 */
#include "server/TlsPolicy.h"

namespace korventa::server {

QList<QSslCipher> acceptedCiphers(const QList<QSslCipher>& offered) {
  QList<QSslCipher> accepted;
  for (const QSslCipher& cipher : offered) {
    const QString name = cipher.name();
    const bool tls13 = cipher.protocol() == QSsl::TlsV1_3 || name.startsWith(QLatin1String("TLS_"));
    const bool aead = name.contains(QLatin1String("-GCM-")) || name.contains(QLatin1String("CHACHA20"));
    // ECDHE-RSA-AES256-SHA384 fails on `aead`; ECDHE-PSK-CHACHA20-POLY1305 passes that test, so
    // PSK has to be ruled out by name.
    const bool tls12 = cipher.protocol() == QSsl::TlsV1_2 && name.startsWith(QLatin1String("ECDHE-")) && aead &&
                       !name.contains(QLatin1String("PSK"));
    if (tls13 || tls12) accepted.append(cipher);
  }
  return accepted;
}

QList<QSslEllipticCurve> keyExchangeGroups() {
  QList<QSslEllipticCurve> groups;
  for (const char* name : {"X25519", "prime256v1", "secp384r1"}) {
    const QSslEllipticCurve group = QSslEllipticCurve::fromShortName(QLatin1String(name));
    // A curve the library does not know comes back invalid and is skipped; the others keep their
    // order.
    if (group.isValid()) groups.append(group);
  }
  return groups;
}

}  // namespace korventa::server
