#pragma once
// Where the server's SQL database is: the value of --database. Empty: the SQLite file in the state
// directory. "sqlite:PATH": another SQLite file. "postgresql://user@host:port/dbname" or, for a
// server on this machine, the socket directory as the host ("postgresql://user@%2Frun%2Fpostgresql/dbname"
// or "postgresql://user@/dbname?host=/run/postgresql"). A password never comes with the location (it
// would show in the process list): it is read from a file of its own or libpq's PGPASSWORD / ~/.pgpass.

#include <QString>

#include <optional>

namespace korventa::server {

struct DatabaseLocation {
  enum class Kind { sqlite, postgresql };
  Kind kind = Kind::sqlite;
  QString path;      // sqlite: the file
  QString host;      // postgresql: a host name, an address or a socket directory (starts with '/')
  int port = -1;     // -1: libpq's default (5432)
  QString user;
  QString name;      // the database
  QString password;  // empty: libpq looks for one itself (PGPASSWORD, ~/.pgpass)

  static DatabaseLocation sqliteFile(const QString& path);
  // The location without its password, for the log and error messages.
  QString describe() const;
};

// Parses a --database value; `defaultSqlitePath` stands for an empty one. Empty result with `error` set
// when the value is not usable; the error never repeats the value (it may hold a password).
std::optional<DatabaseLocation> parseDatabaseLocation(const QString& text, const QString& defaultSqlitePath,
                                                      QString* error);

// The first line of a password file, without its line end. Empty result with `error` set when the file
// cannot be read, or is empty.
std::optional<QString> readPasswordFile(const QString& path, QString* error);

}  // namespace korventa::server
