#pragma once
// The server's SQL database: one connection of this thread's, opened on the embedded SQLite file in the
// state directory (WAL journal) or on PostgreSQL. Each part of the server keeps its tables in it and
// brings them up to date with applyMigrations().

#include "server/store/DatabaseLocation.h"
#include "server/store/SqlDialect.h"

#include <QSqlDatabase>
#include <QString>

#include <memory>

namespace korventa::server {

class Database {
 public:
  // Opens a connection of the calling thread's; each thread that uses the database opens its own.
  // Empty result with `error` set when it cannot be opened.
  static std::unique_ptr<Database> open(const DatabaseLocation& location, QString* error);
  // An SQLite file.
  static std::unique_ptr<Database> open(const QString& sqlitePath, QString* error);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  QSqlDatabase& connection() { return db_; }
  // Closes the connection and opens it again (after the server went away). False with `error`.
  bool reopen(QString* error);
  SqlDialect dialect() const { return dialectOf(db_); }
  const DatabaseLocation& location() const { return location_; }

 private:
  Database(QString connectionName, DatabaseLocation location);
  bool openSqlite(QString* error);
  bool openPostgres(QString* error);
  QString connectionName_;
  DatabaseLocation location_;
  QSqlDatabase db_;
};

}  // namespace korventa::server
