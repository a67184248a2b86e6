#pragma once
// The server's SQL database: one connection of this thread's, opened on the embedded SQLite file in the
// state directory (WAL journal) or on PostgreSQL. Each part of the server keeps its tables in it and
// brings them up to date with applyMigrations().

#include "server/store/SqlDialect.h"

#include <QSqlDatabase>
#include <QString>

#include <memory>

namespace korventa::server {

class Database {
 public:
  // `location`: a path of an SQLite file. Empty result with `error` set when it cannot be opened.
  static std::unique_ptr<Database> open(const QString& location, QString* error);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  QSqlDatabase& connection() { return db_; }
  SqlDialect dialect() const { return dialectOf(db_); }

 private:
  explicit Database(QString connectionName);
  QString connectionName_;
  QSqlDatabase db_;
};

}  // namespace korventa::server
