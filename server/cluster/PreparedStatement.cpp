/*
 * Keeps one query prepared across runs: query() must precede each exec(), because a failed run
 * clears ready_ and exec() then refuses to run until query() has prepared the statement again.
 */
#include "server/cluster/PreparedStatement.h"

#include "server/ServerLog.h"

#include <QSqlError>

namespace korventa::server {

PreparedStatement::PreparedStatement(QSqlDatabase& db, QString sql) : query_(db), sql_(std::move(sql)) {}

QSqlQuery* PreparedStatement::query() {
  if (!ready_) ready_ = query_.prepare(sql_);
  return ready_ ? &query_ : nullptr;
}

bool PreparedStatement::exec(const char* what) {
  if (ready_ && query_.exec()) return true;
  qCWarning(lcServer) << what << "failed:" << error();
  ready_ = false;
  return false;
}

QString PreparedStatement::error() const { return query_.lastError().text().trimmed(); }

}  // namespace korventa::server
