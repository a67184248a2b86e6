#pragma once
// Whether a server certificate is for the host the agent connects to, by the rules of RFC 6125: only the
// subject alternative names count (DNS names, with a wildcard only as the whole left-most label, and IP
// addresses); the common name is never looked at, and a certificate without alternative names is not
// for any host.

#include <QSslCertificate>
#include <QString>

namespace korventa {

enum class CertificateHostMatch { matches, noAlternativeNames, otherHost };

CertificateHostMatch certificateNamesHost(const QSslCertificate& certificate, const QString& host);

}  // namespace korventa
