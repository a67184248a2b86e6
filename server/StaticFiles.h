#pragma once
// Answers GET and HEAD requests for the supporter console's files from one directory. Only regular
// files inside that directory with a known type are served; everything else is 404.

#include <QByteArray>
#include <QList>
#include <QString>

namespace korventa::server {

struct HttpResponse {
  int status = 200;
  QByteArray contentType;
  QByteArray body;
  QList<QByteArray> extraFields;  // further header lines, "Name: value" without the line end


  // The full response: status line, header fields (with the console's security headers), body unless
  // `headOnly`. The connection is closed after it.
  QByteArray serialize(bool headOnly) const;
};

class StaticFiles {
 public:
  explicit StaticFiles(QString rootDir);

  // `method` as sent; `path` is the request target's path, still percent-encoded.
  HttpResponse respond(const QByteArray& method, const QByteArray& path) const;

  // The file that `path` names, or empty when it must not be served.
  QString resolve(const QByteArray& path) const;

  static HttpResponse error(int status);

 private:
  QString root_;  // canonical path of the directory, empty when it does not exist
};

}  // namespace korventa::server
