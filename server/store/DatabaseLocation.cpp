/*
 * Turns the text of a database setting into a DatabaseLocation and reads the password that goes
 * with it from a file. parseDatabaseLocation() picks the branch by the scheme and leaves
 * PostgreSQL URLs to parsePostgres(), which cuts the text into user, host, port, name and query by
 * hand. Failures return nullopt with a message in `error`. The password travels apart: the parser
 * refuses one, and readPasswordFile() returns it for the caller to fill in.
 */
#include "server/store/DatabaseLocation.h"

#include <QFile>
#include <QUrl>
#include <QUrlQuery>

namespace korventa::server {
namespace {

constexpr char kPostgresScheme[] = "postgresql://";
constexpr char kPostgresShortScheme[] = "postgres://";
constexpr char kSqliteScheme[] = "sqlite:";

// "user@host:port/dbname?host=/dir" after the scheme.
std::optional<DatabaseLocation> parsePostgres(const QString& rest, QString* error) {
  DatabaseLocation location;
  location.kind = DatabaseLocation::Kind::postgresql;
  // With "u@db:5433/shop" the authority is "u@db:5433" and the tail "shop". Without a slash the
  // tail is empty, and the check for a name further down refuses the value.
  QString authority = rest.section(QLatin1Char('/'), 0, 0);
  QString tail = rest.mid(authority.size() + 1);
  const QString query = tail.section(QLatin1Char('?'), 1);
  location.name = QUrl::fromPercentEncoding(tail.section(QLatin1Char('?'), 0, 0).toUtf8());
  // The last @ separates user and host, so a user name may itself contain one.
  const int at = authority.lastIndexOf(QLatin1Char('@'));
  if (at >= 0) {
    const QString userInfo = authority.left(at);
    // A colon here means user:password. The test runs before percent-decoding, so a user name can
    // still hold a colon written as %3A.
    if (userInfo.contains(QLatin1Char(':'))) {
      *error = QStringLiteral("--database holds a password: put it in --database-password-file or PGPASSWORD instead, "
                              "never on the command line");
      return std::nullopt;
    }
    location.user = QUrl::fromPercentEncoding(userInfo.toUtf8());
    authority = authority.mid(at + 1);
  }
  QString host = QUrl::fromPercentEncoding(authority.toUtf8());
  // Decoding comes first so that %2Frun is seen as a path, in which no port is looked for. A
  // leading bracket marks an IPv6 address, whose own colons must not be taken for the port's. For
  // "db:5433" the last section gives port 5433 and the rest gives "db"; "db:" fails because an
  // empty port is no number.
  if (!host.startsWith(QLatin1Char('/')) && !host.startsWith(QLatin1Char('[')) && host.contains(QLatin1Char(':'))) {
    bool ok = false;
    const int port = host.section(QLatin1Char(':'), -1).toInt(&ok);
    if (!ok || port < 1 || port > 65535) {
      *error = QStringLiteral("--database: the port needs a number from 1 to 65535");
      return std::nullopt;
    }
    location.port = port;
    host = host.section(QLatin1Char(':'), 0, -2);
  } else if (host.startsWith(QLatin1Char('['))) {
    const int close = host.indexOf(QLatin1Char(']'));
    if (close < 0) {
      *error = QStringLiteral("--database: an IPv6 address needs its closing ]");
      return std::nullopt;
    }
    const QString after = host.mid(close + 1);
    if (after.startsWith(QLatin1Char(':'))) {
      bool ok = false;
      location.port = after.mid(1).toInt(&ok);
      if (!ok || location.port < 1 || location.port > 65535) {
        *error = QStringLiteral("--database: the port needs a number from 1 to 65535");
        return std::nullopt;
      }
    }
    // In "[::1]:5433" the bracket closes at index 4, so three characters from index 1 give "::1",
    // and the port was read from what follows the bracket.
    host = host.mid(1, close - 1);
  }
  location.host = host;
  const QUrlQuery parameters(query);
  // A host parameter replaces the host from the authority, while a port given there is kept.
  // Unknown keys are refused, so a misspelt one does not pass unnoticed.
  for (const auto& [key, value] : parameters.queryItems(QUrl::FullyDecoded)) {
    if (key == QLatin1String("host")) {
      location.host = value;
    } else if (key == QLatin1String("password")) {
      *error = QStringLiteral("--database holds a password: put it in --database-password-file or PGPASSWORD instead, "
                              "never on the command line");
      return std::nullopt;
    } else {
      *error = QStringLiteral("--database: unknown parameter %1 (only host=)").arg(key.left(40));
      return std::nullopt;
    }
  }
  if (location.name.isEmpty()) {
    *error = QStringLiteral("--database needs the database's name: postgresql://user@host:port/dbname");
    return std::nullopt;
  }
  return location;
}

}  // namespace

DatabaseLocation DatabaseLocation::sqliteFile(const QString& path) {
  DatabaseLocation location;
  location.path = path;
  return location;
}

QString DatabaseLocation::describe() const {
  if (kind == Kind::sqlite) return QStringLiteral("SQLite %1").arg(path);
  QString where = host.isEmpty() ? QStringLiteral("the local socket") : host;
  if (port > 0) where += QStringLiteral(":%1").arg(port);
  // The arg() call with several strings fills all places in one pass, so a percent sign in the
  // name or host is not taken for another place marker.
  return QStringLiteral("PostgreSQL database %1 on %2%3")
      .arg(name, where, user.isEmpty() ? QString() : QStringLiteral(" as %1").arg(user));
}

std::optional<DatabaseLocation> parseDatabaseLocation(const QString& text, const QString& defaultSqlitePath,
                                                      QString* error) {
  if (text.isEmpty()) {
    if (!defaultSqlitePath.isEmpty()) return DatabaseLocation::sqliteFile(defaultSqlitePath);
    *error = QStringLiteral("--database needs sqlite:PATH or postgresql://user@host:port/dbname");
    return std::nullopt;
  }
  if (text.startsWith(QLatin1String(kSqliteScheme))) {
    // sizeof counts the closing NUL, so 8 - 1 = 7 characters are cut: "sqlite:a.db" leaves "a.db".
    const QString path = text.mid(int(sizeof kSqliteScheme) - 1);
    if (path.isEmpty()) {
      *error = QStringLiteral("--database sqlite: needs a file path");
      return std::nullopt;
    }
    return DatabaseLocation::sqliteFile(path);
  }
  for (const char* scheme : {kPostgresScheme, kPostgresShortScheme}) {
    if (text.startsWith(QLatin1String(scheme))) return parsePostgres(text.mid(int(qstrlen(scheme))), error);
  }
  *error = QStringLiteral("--database needs sqlite:PATH or postgresql://user@host:port/dbname");
  return std::nullopt;
}

std::optional<QString> readPasswordFile(const QString& path, QString* error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("cannot read the database password file %1: %2").arg(path, f.errorString());
    return std::nullopt;
  }
  // At most 4096 bytes are read. Only line-end characters are removed; spaces stay part of the
  // password. A blank first line counts as empty even if text follows it.
  const QString password = QString::fromUtf8(f.readLine(4096)).remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
  if (password.isEmpty()) {
    *error = QStringLiteral("the database password file %1 is empty").arg(path);
    return std::nullopt;
  }
  return password;
}

}  // namespace korventa::server
