/*
 * Keeps the supporter accounts in one SQL table, which open() brings up to date through the
 * migrations before it hands out a store. Reads turn rows into Account values, and writes are
 * single statements that count as done only when exactly one row changed. The credentials epoch
 * and the last accepted code step change in the same statement as the data they guard, so no
 * reader sees one without the other.
 */
#include "server/accounts/AccountStore.h"

#include "server/store/Database.h"
#include "server/store/SchemaMigrations.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace korventa::server {
namespace {

// The order is a contract: accountFrom() reads these ten columns by position and add() binds its
// values in the same order. A new column has to go into all three places and into the table.
const char* const kColumns =
    "login, display_name, organisation, password_hash, totp_secret, totp_last_step, disabled, created_ms, "
    "last_login_ms, credentials_epoch";

std::vector<Migration> migrations() {
  return {Migration{1, QStringLiteral("accounts table"), [](SqlDialect) {
                      return QStringList{QStringLiteral(
                          "CREATE TABLE accounts ("
                          "login TEXT PRIMARY KEY, display_name TEXT NOT NULL, organisation TEXT NOT NULL, "
                          "password_hash TEXT NOT NULL, totp_secret TEXT NOT NULL, "
                          "totp_last_step BIGINT NOT NULL DEFAULT -1, disabled INTEGER NOT NULL DEFAULT 0, "
                          "created_ms BIGINT NOT NULL, last_login_ms BIGINT NOT NULL DEFAULT 0, "
                          "credentials_epoch INTEGER NOT NULL DEFAULT 0)")};
                    }}};
}

// The query must already stand on a row, selected with kColumns.
Account accountFrom(const QSqlQuery& q) {
  Account a;
  a.login = q.value(0).toString();
  a.displayName = q.value(1).toString();
  a.organisation = q.value(2).toString();
  a.passwordHash = q.value(3).toString();
  a.sealedTotpSecret = q.value(4).toString();
  a.lastTotpStep = q.value(5).toLongLong();
  a.disabled = q.value(6).toInt() != 0;
  a.createdMs = q.value(7).toLongLong();
  a.lastLoginMs = q.value(8).toLongLong();
  a.credentialsEpoch = q.value(9).toInt();
  return a;
}

// Runs `sql` with `values` bound in order; the number of rows it changed, -1 on an error.
int execute(QSqlDatabase& db, const QString& sql, const QVariantList& values) {
  QSqlQuery q(db);
  q.prepare(sql);
  for (const QVariant& v : values) q.addBindValue(v);
  // The -1 is never equal to 1, so callers testing for one changed row treat an error like a login
  // that matched nothing.
  if (!q.exec()) return -1;
  return q.numRowsAffected();
}

}  // namespace

bool isValidLogin(const QString& login) {
  static const QRegularExpression pattern(QStringLiteral("^[a-z0-9._-]{1,64}$"));
  return pattern.match(login).hasMatch();
}

bool isValidAccountText(const QString& text) {
  // Text of spaces alone is refused, while the limit of 100 counts the surrounding spaces too.
  if (text.trimmed().isEmpty() || text.size() > 100) return false;
  for (const QChar c : text) {
    // Format characters are invisible but can change how a name reads, as the right-to-left
    // override does, so they are refused along with control characters.
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) return false;
  }
  return true;
}

std::unique_ptr<AccountStore> AccountStore::open(Database& database, QString* error) {
  const MigrationResult result = applyMigrations(database.connection(), QStringLiteral("accounts"), migrations());
  if (!result.ok) {
    *error = result.error;
    return nullptr;
  }
  return std::unique_ptr<AccountStore>(new AccountStore(database));
}

bool AccountStore::add(const Account& a, QString* error) {
  // Gives a readable message for the usual duplicate. The primary key still decides: a login
  // inserted between this lookup and the INSERT makes the INSERT fail with the database's own
  // error text.
  if (find(a.login)) {
    *error = QStringLiteral("the account %1 exists already").arg(a.login);
    return false;
  }
  QSqlQuery q(database_.connection());
  q.prepare(QStringLiteral("INSERT INTO accounts (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)").arg(QLatin1String(kColumns)));
  for (const QVariant& v : QVariantList{a.login, a.displayName, a.organisation, a.passwordHash, a.sealedTotpSecret,
                                        a.lastTotpStep, a.disabled ? 1 : 0, a.createdMs, a.lastLoginMs,
                                        a.credentialsEpoch}) {
    q.addBindValue(v);
  }
  if (!q.exec()) {
    *error = q.lastError().text();
    return false;
  }
  return true;
}

// Empty both when no row has this login and when the query fails.
std::optional<Account> AccountStore::find(const QString& login) const {
  QSqlQuery q(database_.connection());
  q.prepare(QStringLiteral("SELECT %1 FROM accounts WHERE login = ?").arg(QLatin1String(kColumns)));
  q.addBindValue(login);
  if (!q.exec() || !q.next()) return std::nullopt;
  return accountFrom(q);
}

QList<Account> AccountStore::list() const {
  QList<Account> out;
  QSqlQuery q(database_.connection());
  if (!q.exec(QStringLiteral("SELECT %1 FROM accounts ORDER BY login").arg(QLatin1String(kColumns)))) return out;
  while (q.next()) out.append(accountFrom(q));
  return out;
}

// Returns 0 for an empty table and also when the query fails.
int AccountStore::count() const {
  QSqlQuery q(database_.connection());
  if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM accounts")) || !q.next()) return 0;
  return q.value(0).toInt();
}

// Disabling adds 1 to the epoch, enabling adds 0: from epoch 3, disabling gives 4 and enabling
// again leaves 4, so logins from epoch 3 do not come back to life. False when no account has this
// login.
bool AccountStore::setDisabled(const QString& login, bool disabled) {
  return execute(database_.connection(),
                 QStringLiteral("UPDATE accounts SET disabled = ?, credentials_epoch = credentials_epoch + ? "
                                "WHERE login = ?"),
                 {disabled ? 1 : 0, disabled ? 1 : 0, login}) == 1;
}

// The last step goes back to -1 because it belonged to the old secret; kept, it could refuse a
// valid code of the new one. The disabled flag stays as it is, so a reset does not enable an
// account.
bool AccountStore::resetCredentials(const QString& login, const QString& passwordHash, const QString& sealedTotpSecret) {
  return execute(database_.connection(),
                 QStringLiteral("UPDATE accounts SET password_hash = ?, totp_secret = ?, totp_last_step = -1, "
                                "credentials_epoch = credentials_epoch + 1 WHERE login = ?"),
                 {passwordHash, sealedTotpSecret, login}) == 1;
}

// With step 100 stored, a code of step 100 fails 100 < 100, changes no row and returns false; step
// 101 is taken. A refused code leaves the last login time alone as well.
bool AccountStore::takeTotpStep(const QString& login, qint64 totpStep, qint64 nowMs) {
  // One statement: of two logins with the same code, only the first changes the row.
  return execute(database_.connection(),
                 QStringLiteral("UPDATE accounts SET totp_last_step = ?, last_login_ms = ? "
                                "WHERE login = ? AND totp_last_step < ?"),
                 {totpStep, nowMs, login, totpStep}) == 1;
}

// Unlike resetCredentials(), this leaves the epoch and the second factor untouched, so existing
// logins go on.
bool AccountStore::replacePasswordHash(const QString& login, const QString& passwordHash) {
  return execute(database_.connection(), QStringLiteral("UPDATE accounts SET password_hash = ? WHERE login = ?"),
                 {passwordHash, login}) == 1;
}

}  // namespace korventa::server
