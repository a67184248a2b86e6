/*
 * Turns the raw bytes of a request head into method, target, version and a field map, and refuses
 * the whole head at the first malformed line. The member functions then work on the parsed result
 * alone.
 */
#include "server/HttpRequestHead.h"

#include <QList>

namespace korventa::server {
namespace {

bool isToken(const QByteArray& s) {
  if (s.isEmpty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    QByteArray("!#$%&'*+-.^_`|~").contains(c);
    if (!ok) return false;
  }
  return true;
}

// Items are compared whole and lower-cased, so `token` must be passed in lower case: "keep-alive,
// Upgrade" contains "upgrade".
bool listContainsToken(const QByteArray& list, const QByteArray& token) {
  for (const QByteArray& item : list.split(',')) {
    if (item.trimmed().toLower() == token) return true;
  }
  return false;
}

}  // namespace

QByteArray HttpRequestHead::path() const {
  qsizetype end = target.size();
  // The earlier of the two marks wins: "/a?b#c" is cut at index 2 and gives "/a".
  for (char stop : {'?', '#'}) {
    const qsizetype i = target.indexOf(stop);
    if (i >= 0 && i < end) end = i;
  }
  return target.left(end);
}

bool HttpRequestHead::isWebSocketUpgrade() const {
  return method == "GET" && listContainsToken(field("upgrade"), "websocket") &&
         listContainsToken(field("connection"), "upgrade");
}

std::optional<HttpRequestHead> parseHttpRequestHead(const QByteArray& head) {
  const qsizetype end = head.indexOf("\r\n\r\n");
  if (end < 0) return std::nullopt;
  const QList<QByteArray> lines = head.left(end).split('\n');
  HttpRequestHead r;
  const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
  // A doubled space yields an empty fourth part and is refused here.
  if (requestLine.size() != 3) return std::nullopt;
  r.method = requestLine[0];
  r.target = requestLine[1];
  r.version = requestLine[2];
  if (!isToken(r.method) || !r.target.startsWith('/') || !r.version.startsWith("HTTP/1.")) {
    return std::nullopt;
  }
  for (qsizetype i = 1; i < lines.size(); ++i) {
    QByteArray line = lines[i];
    if (line.endsWith('\r')) line.chop(1);
    const qsizetype colon = line.indexOf(':');
    // Refuses a line without a colon (-1) as well as one with an empty name (0).
    if (colon <= 0) return std::nullopt;
    const QByteArray name = line.left(colon).toLower();
    // A space before the colon fails too, since a space is no token character.
    if (!isToken(name)) return std::nullopt;  // also refuses obsolete line folding
    const QByteArray value = line.mid(colon + 1).trimmed();
    auto it = r.fields.find(name);
    if (it == r.fields.end()) r.fields.insert(name, value);
    else *it += ", " + value;
  }
  return r;
}

}  // namespace korventa::server
