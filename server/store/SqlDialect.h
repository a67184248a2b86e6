#pragma once
// The two SQL databases the server's store runs on. Tables and queries are written once in the SQL
// both understand; the few places where they differ (column types of binary data, how a statement
// conflicts) ask for the dialect.

#include <QSqlDatabase>

namespace korventa::server {

enum class SqlDialect { sqlite, postgresql };

inline SqlDialect dialectOf(const QSqlDatabase& db) {
  return db.driverName() == QLatin1String("QPSQL") ? SqlDialect::postgresql : SqlDialect::sqlite;
}

}  // namespace korventa::server
