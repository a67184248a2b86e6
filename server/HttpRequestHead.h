#pragma once
// The head of one HTTP/1.1 request (request line and header fields), as the front door reads it to
// decide whether a connection is a WebSocket upgrade or a request for a console file.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

namespace korventa::server {

struct HttpRequestHead {
  QByteArray method;                      // "GET", "HEAD", …
  QByteArray target;                      // as sent: "/index.html?x=1"
  QByteArray version;                     // "HTTP/1.1"
  QHash<QByteArray, QByteArray> fields;   // lower-case names; repeated fields joined with ", "
  QByteArray body;                        // a request's body as the front door read it (bounded)
  QString peerAddress;                    // the client's address, set by the front door

  QByteArray field(const QByteArray& lowerName) const { return fields.value(lowerName); }
  // The target's path without query or fragment, not decoded.
  QByteArray path() const;
  // True for a GET carrying "Upgrade: websocket" and a "Connection" field listing "upgrade".
  bool isWebSocketUpgrade() const;
};

// Parses `head`, the bytes up to and including the first empty line. Empty when it is not a
// well-formed HTTP/1.x request head.
std::optional<HttpRequestHead> parseHttpRequestHead(const QByteArray& head);

}  // namespace korventa::server
