#pragma once
// Which web pages may open the server's WebSockets. Browsers always send the page's origin with a
// WebSocket upgrade and a page cannot change it, so a foreign page that tries to spread registrations
// or code guesses over its visitors' addresses is recognised by it. A client that sends no Origin is
// not a browser; it could send any Origin it liked, so refusing it would protect nothing.
//
// Supporter endpoint: no Origin, the console's own origin (https:// and the request's Host), or one the
// operator allowed (--allowed-origin, for a console served elsewhere). Agent endpoint: agents send no
// Origin; of pages, only the server's own may connect there: the operator's list is for consoles.

#include "server/HttpRequestHead.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace korventa::server {

class OriginPolicy {
 public:
  explicit OriginPolicy(const QStringList& allowedOrigins = {});

  bool allowsSupporter(const HttpRequestHead& head) const;
  bool allowsAgent(const HttpRequestHead& head) const;

  // "https://host" or "https://host:port" in lower case, the default port left out; nullopt for
  // anything else (another scheme, a path, user info, "null").
  static std::optional<QString> normalize(const QString& origin);

 private:
  // Whether the head carries no Origin or the server's own.
  bool isOwnOrAbsent(const HttpRequestHead& head) const;

  QStringList allowed_;  // normalised
};

}  // namespace korventa::server
