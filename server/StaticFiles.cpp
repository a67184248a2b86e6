/*
 * Turns a request method and path into a complete HTTP response, and any such response into the
 * bytes to send. respond() checks the method, has resolve() map the path to a real file and then
 * loads it; a refused method or path becomes a short text answer from error(). resolve() relies on
 * the constructor having made root_ canonical, and an empty root_ refuses every path.
 */
#include "server/StaticFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace korventa::server {
namespace {

// Files are loaded whole into memory, so this bounds one response: exactly 8388608 bytes is still
// served, one byte more gives 404.
constexpr qint64 kMaxFileBytes = 8 * 1024 * 1024;

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 401: return "Unauthorized";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Doubles as the list of servable types: resolve() refuses a file whose suffix gives an empty
// result here, so a new entry also opens those files to clients.
QByteArray contentTypeFor(const QString& suffix) {
  const QString s = suffix.toLower();
  if (s == "html") return "text/html; charset=utf-8";
  if (s == "css") return "text/css; charset=utf-8";
  if (s == "js" || s == "mjs") return "text/javascript; charset=utf-8";
  if (s == "json") return "application/json";
  if (s == "svg") return "image/svg+xml";
  if (s == "png") return "image/png";
  if (s == "ico") return "image/x-icon";
  return {};
}

}  // namespace

QByteArray HttpResponse::serialize(bool headOnly) const {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " " + reasonPhrase(status) + "\r\n";
  out += "Content-Type: " + (contentType.isEmpty() ? QByteArray("text/plain; charset=utf-8") : contentType) + "\r\n";
  // Counts the body even when headOnly leaves it out, since a HEAD answer announces the length GET
  // would send.
  out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const QByteArray& field : extraFields) out += field + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Referrer-Policy: no-referrer\r\n";
  out += "Cross-Origin-Opener-Policy: same-origin\r\n";
  out += "Strict-Transport-Security: max-age=31536000\r\n";
  out += "Permissions-Policy: camera=(), microphone=(), geolocation=(), usb=(), payment=(), "
         "display-capture=(), clipboard-write=(self)\r\n";
  out += "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
         "img-src 'self' data:; connect-src 'self'; media-src 'self' blob:; base-uri 'none'; "
         "form-action 'none'; frame-ancestors 'none'\r\n";
  out += "\r\n";
  if (!headOnly) out += body;
  return out;
}

StaticFiles::StaticFiles(QString rootDir) {
  const QFileInfo info(rootDir);
  // Links in the root's own path are resolved here; otherwise the prefix check in resolve() would
  // reject every file below it.
  if (!rootDir.isEmpty() && info.isDir()) root_ = info.canonicalFilePath();
}

// contentType stays empty, which serialize() sends as plain text.
HttpResponse StaticFiles::error(int status) {
  HttpResponse r;
  r.status = status;
  r.body = QByteArray::number(status) + " " + reasonPhrase(status) + "\n";
  return r;
}

QString StaticFiles::resolve(const QByteArray& path) const {
  if (root_.isEmpty() || !path.startsWith('/')) return {};
  // Decoding comes before the checks, so "/%2e%2e/x" is judged as "/../x" and refused.
  const QString decoded = QUrl::fromPercentEncoding(path);
  if (decoded.contains(QChar(0)) || decoded.contains(u'\\')) return {};
  QString relative = decoded.mid(1);
  // "/docs/" becomes "docs/index.html", while "/docs" naming a directory fails isFile() below.
  if (relative.isEmpty() || relative.endsWith(u'/')) relative += QStringLiteral("index.html");
  for (const QString& segment : relative.split(u'/')) {
    // No parent references, no hidden files, no empty segments ("//").
    if (segment.isEmpty() || segment.startsWith(u'.')) return {};
  }
  const QFileInfo info(root_ + u'/' + relative);
  if (!info.exists() || !info.isFile()) return {};
  const QString canonical = info.canonicalFilePath();  // follows links: they must stay inside too
  // The added slash matters: with root "/srv/www", a link to "/srv/www-old/a.html" would otherwise
  // pass.
  if (!canonical.startsWith(root_ + u'/')) return {};
  if (contentTypeFor(info.suffix()).isEmpty()) return {};
  return canonical;
}

HttpResponse StaticFiles::respond(const QByteArray& method, const QByteArray& path) const {
  if (method != "GET" && method != "HEAD") return error(405);
  const QString file = resolve(path);
  if (file.isEmpty()) return error(404);
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxFileBytes) return error(404);
  HttpResponse r;
  r.contentType = contentTypeFor(QFileInfo(file).suffix());
  r.body = f.readAll();
  return r;
}

}  // namespace korventa::server
