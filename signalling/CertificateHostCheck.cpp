#include "signalling/CertificateHostCheck.h"

#include <QHostAddress>
#include <QStringList>
#include <QUrl>

namespace korventa {
namespace {

// `pattern` from a DNS entry against `host`, both in ASCII (ACE) form, without case.
bool dnsNameMatches(const QString& pattern, const QString& host) {
  const QString p = pattern.toLower();
  if (!p.startsWith(QLatin1String("*."))) return p == host;
  // "*.example.com" stands for exactly one label: "a.example.com", not "example.com" or "a.b.example.com".
  const qsizetype dot = host.indexOf(u'.');
  return dot > 0 && host.mid(dot) == p.mid(1) && p.count(u'.') >= 2;
}

}  // namespace

CertificateHostMatch certificateNamesHost(const QSslCertificate& certificate, const QString& host) {
  const auto names = certificate.subjectAlternativeNames();
  const QStringList dnsNames = names.values(QSsl::DnsEntry);
  const QStringList ipAddresses = names.values(QSsl::IpAddressEntry);
  if (dnsNames.isEmpty() && ipAddresses.isEmpty()) return CertificateHostMatch::noAlternativeNames;

  const QHostAddress address(host);
  if (!address.isNull()) {
    for (const QString& entry : ipAddresses) {
      if (QHostAddress(entry).isEqual(address, QHostAddress::StrictConversion)) return CertificateHostMatch::matches;
    }
    return CertificateHostMatch::otherHost;  // an address is never matched by a DNS name
  }
  const QString ace = QString::fromLatin1(QUrl::toAce(host)).toLower();
  for (const QString& entry : dnsNames) {
    const bool wildcard = entry.startsWith(QLatin1String("*."));
    const QString name = QString::fromLatin1(QUrl::toAce(wildcard ? entry.mid(2) : entry));
    if (name.isEmpty()) continue;
    if (dnsNameMatches(wildcard ? QStringLiteral("*.") + name : name, ace)) return CertificateHostMatch::matches;
  }
  return CertificateHostMatch::otherHost;
}

}  // namespace korventa
