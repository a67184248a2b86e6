#pragma once
// Versioned schema changes, kept per component (devices, accounts, audit …) so that each part of the
// server owns its tables. The table `schema_versions` records the newest version applied for each
// component; a migration runs once, in a transaction of its own, in version order. A database that is
// newer than this program (a version it does not know) is refused rather than used.

#include "server/store/SqlDialect.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace korventa::server {

struct Migration {
  int version = 0;  // 1, 2, 3 … per component
  QString name;     // what it does, for the log
  std::function<QStringList(SqlDialect)> statements;
};

struct MigrationResult {
  bool ok = false;
  int from = 0;  // the component's version before
  int to = 0;    // … and after
  QString error;
};

MigrationResult applyMigrations(QSqlDatabase& db, const QString& component,
                                const std::vector<Migration>& migrations);

}  // namespace korventa::server
