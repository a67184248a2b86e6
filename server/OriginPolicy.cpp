/*
 * Reduces origins to one canonical text, so that plain string equality decides who may connect.
 * The constructor normalises the operator's list once, and each check normalises the request's
 * Origin and Host the same way. Whatever does not normalise matches nothing.
 */
#include "server/OriginPolicy.h"

#include <QUrl>

namespace korventa::server {

OriginPolicy::OriginPolicy(const QStringList& allowedOrigins) {
  for (const QString& origin : allowedOrigins) {
    if (const auto normal = normalize(origin)) allowed_.append(*normal);
  }
}

std::optional<QString> OriginPolicy::normalize(const QString& origin) {
  const QUrl url(origin.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
      !url.userInfo().isEmpty() || !(url.path().isEmpty() || url.path() == QLatin1String("/")) ||
      url.hasQuery() || url.hasFragment()) {
    return std::nullopt;
  }
  QString out = QStringLiteral("https://") + url.host(QUrl::FullyEncoded).toLower();
  // host() gives an IPv6 address without brackets; without them a port would run into the address.
  if (url.host().contains(u':')) out = QStringLiteral("https://[") + url.host(QUrl::FullyEncoded).toLower() + u']';
  // Port 443 is dropped, so a Host with and without it compare equal; 8443 stays.
  const int port = url.port(443);
  if (port != 443) out += u':' + QString::number(port);
  return out;
}

bool OriginPolicy::isOwnOrAbsent(const HttpRequestHead& head) const {
  // An Origin of "null" counts as present, fails to normalise and is refused.
  if (!head.fields.contains("origin")) return true;
  const auto origin = normalize(QString::fromLatin1(head.field("origin")));
  const auto own = normalize(QStringLiteral("https://") + QString::fromLatin1(head.field("host")));
  return origin && own && *origin == *own;
}

bool OriginPolicy::allowsSupporter(const HttpRequestHead& head) const {
  if (isOwnOrAbsent(head)) return true;
  const auto origin = normalize(QString::fromLatin1(head.field("origin")));
  return origin && allowed_.contains(*origin);
}

bool OriginPolicy::allowsAgent(const HttpRequestHead& head) const { return isOwnOrAbsent(head); }

}  // namespace korventa::server
