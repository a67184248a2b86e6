#include "server/store/Database.h"

#include <QAtomicInt>
#include <QSqlError>
#include <QSqlQuery>

namespace korventa::server {
namespace {

QString freshConnectionName() {
  static QAtomicInt counter;
  return QStringLiteral("korventa-store-%1").arg(counter.fetchAndAddRelaxed(1));
}

bool exec(QSqlDatabase& db, const char* sql, QString* error) {
  QSqlQuery query(db);
  if (query.exec(QString::fromLatin1(sql))) return true;
  *error = query.lastError().text();
  return false;
}

}  // namespace

Database::Database(QString connectionName) : connectionName_(std::move(connectionName)) {}

Database::~Database() {
  db_.close();
  db_ = QSqlDatabase();
  QSqlDatabase::removeDatabase(connectionName_);
}

std::unique_ptr<Database> Database::open(const QString& location, QString* error) {
  std::unique_ptr<Database> database(new Database(freshConnectionName()));
  QSqlDatabase& db = database->db_;
  db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), database->connectionName_);
  if (!db.isValid()) {
    *error = QStringLiteral("Qt has no SQLite driver (package libqt6sql6-sqlite)");
    return nullptr;
  }
  db.setDatabaseName(location);
  db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
  if (!db.open()) {
    *error = db.lastError().text();
    return nullptr;
  }
  // WAL: readers never wait for the writer; NORMAL sync: a commit is durable at the next checkpoint,
  // and the file is never damaged by a crash.
  if (!exec(db, "PRAGMA journal_mode=WAL", error) || !exec(db, "PRAGMA synchronous=NORMAL", error) ||
      !exec(db, "PRAGMA foreign_keys=ON", error)) {
    return nullptr;
  }
  return database;
}

}  // namespace korventa::server
