/*
 * Keeps logins as rows of a database table, under the same rules as the in-memory class it derives
 * from. That base supplies only the two time limits and the token hashing; its own map stays
 * empty, because each method that would use it is overridden. Every call is one or more separate
 * statements, and a failed one is logged and then answered as if there were no login. Ended rows
 * go when find meets them or when the next login is created.
 */
#include "server/accounts/SharedLoginSessions.h"

#include "server/Secrets.h"
#include "server/ServerLog.h"
#include "server/store/SchemaMigrations.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace korventa::server {
namespace {

// Milliseconds since 1970. clock_timestamp() is the actual time even inside a transaction, where
// now() would stand still at its start.
constexpr char kNow[] = "CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS BIGINT)";

// The primary key serves the lookups by token hash, and the index on last_used helps the clean-up
// by idle time.
std::vector<Migration> loginMigrations() {
  return {Migration{1, QStringLiteral("logins shared by the nodes"), [](SqlDialect) {
                      return QStringList{
                          QStringLiteral("CREATE TABLE login_sessions (token_hash TEXT PRIMARY KEY, login TEXT NOT NULL, "
                                         "credentials_epoch INTEGER NOT NULL, created BIGINT NOT NULL, "
                                         "last_used BIGINT NOT NULL)"),
                          QStringLiteral("CREATE INDEX login_sessions_by_use ON login_sessions (last_used)"),
                      };
                    }}};
}

// Logs the database's error, so callers need only choose what to answer on false.
bool exec(QSqlQuery& query) {
  if (query.exec()) return true;
  qCWarning(lcServer) << "logins: a statement failed:" << query.lastError().text().trimmed();
  return false;
}

}  // namespace

SharedLoginSessions::SharedLoginSessions(Database& db, std::chrono::milliseconds idleTimeout,
                                         std::chrono::milliseconds lifetime)
    : LoginSessions(idleTimeout, lifetime), db_(db) {}

// The table must exist before an object does, so the constructor is private and this is the way
// in.
std::unique_ptr<SharedLoginSessions> SharedLoginSessions::open(Database& db, std::chrono::milliseconds idleTimeout,
                                                               std::chrono::milliseconds lifetime, QString* error) {
  const MigrationResult migrated = applyMigrations(db.connection(), QStringLiteral("logins"), loginMigrations());
  if (!migrated.ok) {
    *error = migrated.error;
    return nullptr;
  }
  return std::unique_ptr<SharedLoginSessions>(new SharedLoginSessions(db, idleTimeout, lifetime));
}

QString SharedLoginSessions::create(const QString& login, int credentialsEpoch) {
  QSqlQuery ended(db_.connection());
  // The same limits as in find, turned round: last_used + idle <= now becomes last_used <= now -
  // idle.
  ended.prepare(QStringLiteral("DELETE FROM login_sessions WHERE last_used <= %1 - ? OR created <= %1 - ?").arg(QLatin1String(kNow)));
  ended.addBindValue(idleTimeoutMs());
  ended.addBindValue(lifetimeMs());
  // The result is ignored on purpose: a row that stays behind is still refused by find, so a
  // failed clean-up need not stop the new login.
  exec(ended);
  const QString token = randomToken(kTokenBytes);
  QSqlQuery insert(db_.connection());
  // Both times are set by the database, so a new login starts with its full idle time and
  // lifetime.
  insert.prepare(QStringLiteral("INSERT INTO login_sessions (token_hash, login, credentials_epoch, created, last_used) "
                                "VALUES (?, ?, ?, %1, %1)").arg(QLatin1String(kNow)));
  insert.addBindValue(hashOf(token));
  insert.addBindValue(login);
  insert.addBindValue(credentialsEpoch);
  // A login that cannot be kept is not given out: without its row no node would know it.
  return exec(insert) ? token : QString();
}

std::optional<LoginSession> SharedLoginSessions::find(const QString& token, bool touch) {
  if (token.size() != kTokenBytes * 2) return std::nullopt;
  QSqlQuery query(db_.connection());
  // The database's time comes back with the row, so the check below compares two readings of the
  // same clock.
  query.prepare(QStringLiteral("SELECT login, credentials_epoch, created, last_used, %1 FROM login_sessions "
                               "WHERE token_hash = ?").arg(QLatin1String(kNow)));
  query.addBindValue(hashOf(token));
  if (!exec(query) || !query.next()) return std::nullopt;
  LoginSession s{query.value(0).toString(), query.value(1).toInt(), query.value(2).toLongLong(), query.value(3).toLongLong()};
  const qint64 now = query.value(4).toLongLong();
  if (std::min(s.lastUsedMs + idleTimeoutMs(), s.createdMs + lifetimeMs()) <= now) {
    remove(token);
    return std::nullopt;
  }
  // If another node removed the login since the SELECT, this UPDATE matches no row and cannot
  // bring it back. If it fails, the login still holds for this call, but its idle time is not
  // extended in the table.
  if (touch) {
    QSqlQuery used(db_.connection());
    used.prepare(QStringLiteral("UPDATE login_sessions SET last_used = ? WHERE token_hash = ?"));
    used.addBindValue(now);
    used.addBindValue(hashOf(token));
    exec(used);
    s.lastUsedMs = now;
  }
  return s;
}

qint64 SharedLoginSessions::remainingMs(const QString& token) const {
  QSqlQuery query(db_.connection());
  // Whichever limit comes first, less the present time; the result is negative for an ended row
  // not yet deleted, hence the clamp to 0 below.
  query.prepare(QStringLiteral("SELECT LEAST(last_used + ?, created + ?) - %1 FROM login_sessions WHERE token_hash = ?")
                    .arg(QLatin1String(kNow)));
  query.addBindValue(idleTimeoutMs());
  query.addBindValue(lifetimeMs());
  query.addBindValue(hashOf(token));
  if (!exec(query) || !query.next()) return 0;
  return std::max<qint64>(0, query.value(0).toLongLong());
}

// Removing a token that has no row is no error, so a login may be ended twice.
void SharedLoginSessions::remove(const QString& token) {
  QSqlQuery query(db_.connection());
  query.prepare(QStringLiteral("DELETE FROM login_sessions WHERE token_hash = ?"));
  query.addBindValue(hashOf(token));
  exec(query);
}

// Counts rows, including ended ones not yet cleaned up; 0 also stands for a failed query.
int SharedLoginSessions::count() const {
  QSqlQuery query(db_.connection());
  query.prepare(QStringLiteral("SELECT COUNT(*) FROM login_sessions"));
  return exec(query) && query.next() ? query.value(0).toInt() : 0;
}

}  // namespace korventa::server
