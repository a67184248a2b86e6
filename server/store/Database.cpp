/*
 * Opens a named QSqlDatabase connection to SQLite or PostgreSQL and unregisters it when its object
 * goes. Both open() overloads end in the one that builds the object and picks openSqlite() or
 * openPostgres() by the location's kind. These register the driver under connectionName_, set the
 * parameters and connect; a failure leaves its text in `error`. reopen() works on the same
 * registered connection, so it relies on an earlier open.
 */
#include "server/store/Database.h"

#include <QAtomicInt>
#include <QSqlError>
#include <QSqlQuery>

namespace korventa::server {
namespace {

QString freshConnectionName() {
  static QAtomicInt counter;
  // Qt registers connections by name for the whole process, and adding one under a name in use
  // replaces the older one. The atomic counter gives 0, 1, 2 … without repeats even when threads
  // open at the same time.
  return QStringLiteral("korventa-store-%1").arg(counter.fetchAndAddRelaxed(1));
}

bool exec(QSqlDatabase& db, const char* sql, QString* error) {
  QSqlQuery query(db);
  if (query.exec(QString::fromLatin1(sql))) return true;
  *error = query.lastError().text();
  return false;
}

}  // namespace

Database::Database(QString connectionName, DatabaseLocation location)
    : connectionName_(std::move(connectionName)), location_(std::move(location)) {}

Database::~Database() {
  db_.close();
  // removeDatabase() expects that no handle to the connection is left, so db_ is emptied first.
  // Queries and copies made from connection() must be gone by then too.
  db_ = QSqlDatabase();
  QSqlDatabase::removeDatabase(connectionName_);
}

std::unique_ptr<Database> Database::open(const QString& sqlitePath, QString* error) {
  return open(DatabaseLocation::sqliteFile(sqlitePath), error);
}

std::unique_ptr<Database> Database::open(const DatabaseLocation& location, QString* error) {
  std::unique_ptr<Database> database(new Database(freshConnectionName(), location));
  const bool ok = location.kind == DatabaseLocation::Kind::postgresql ? database->openPostgres(error)
                                                                      : database->openSqlite(error);
  // After a failure the object is destroyed here, and its destructor takes the name out of Qt's
  // registry again.
  return ok ? std::move(database) : nullptr;
}

bool Database::reopen(QString* error) {
  db_.close();
  if (!db_.open()) {
    *error = db_.lastError().text().trimmed();
    return false;
  }
  return dialect() == SqlDialect::postgresql ||
         (exec(db_, "PRAGMA synchronous=NORMAL", error) && exec(db_, "PRAGMA foreign_keys=ON", error));
}

bool Database::openSqlite(QString* error) {
  db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
  if (!db_.isValid()) {
    *error = QStringLiteral("Qt has no SQLite driver (package libqt6sql6-sqlite)");
    return false;
  }
  db_.setDatabaseName(location_.path);
  db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
  if (!db_.open()) {
    *error = db_.lastError().text();
    return false;
  }
  // WAL: readers never wait for the writer; NORMAL sync: a commit is durable at the next checkpoint,
  // and the file is never damaged by a crash.
  return exec(db_, "PRAGMA journal_mode=WAL", error) && exec(db_, "PRAGMA synchronous=NORMAL", error) &&
         exec(db_, "PRAGMA foreign_keys=ON", error);
}

bool Database::openPostgres(QString* error) {
  db_ = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName_);
  if (!db_.isValid()) {
    *error = QStringLiteral("Qt has no PostgreSQL driver (package libqt6sql6-psql)");
    return false;
  }
  db_.setDatabaseName(location_.name);
  // Only values that were given are passed on; for the others libpq turns to its environment and
  // defaults.
  if (!location_.host.isEmpty()) db_.setHostName(location_.host);
  if (location_.port > 0) db_.setPort(location_.port);
  if (!location_.user.isEmpty()) db_.setUserName(location_.user);
  if (!location_.password.isEmpty()) db_.setPassword(location_.password);
  db_.setConnectOptions(QStringLiteral("connect_timeout=3;application_name=korventa-server"));
  if (!db_.open()) {
    // libpq's message names the host and the user, never the password.
    *error = QStringLiteral("%1: %2").arg(location_.describe(), db_.lastError().text().trimmed());
    return false;
  }
  return true;
}

}  // namespace korventa::server
