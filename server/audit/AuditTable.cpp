/*
 * Stores audit events as rows that the database itself refuses to change, and reads them back
 * through filters. prepareAuditTable applies the SQL that createTable builds, and the table must
 * exist before the other two functions can work. appendAuditEvents turns an event into bound
 * column values and readAuditRecords reverses that by column number, so the INSERT, the SELECT and
 * the value lists beside them must change together. No state is kept here; the caller supplies the
 * connection.
 */
#include "server/audit/AuditTable.h"

#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace korventa::server {
namespace {

// Pasted into single-quoted SQL literals and, on PostgreSQL, into a RAISE format, so it must
// contain neither a single quote nor a percent sign.
const QString kRefusal = QStringLiteral("the audit log is append-only");

QStringList createTable(SqlDialect dialect) {
  // Both key types let the database number the row when an INSERT leaves out seq, as
  // appendAuditEvents does.
  const QString key = dialect == SqlDialect::postgresql ? QStringLiteral("BIGSERIAL PRIMARY KEY")
                                                        : QStringLiteral("INTEGER PRIMARY KEY");
  QStringList statements{
      QStringLiteral("CREATE TABLE audit_events ("
                     "seq %1, "
                     "at_ms BIGINT NOT NULL, "
                     "kind TEXT NOT NULL, "
                     "session_id TEXT NOT NULL, "
                     "device_id TEXT NOT NULL, "
                     "verified INTEGER NOT NULL, "
                     "account TEXT NOT NULL, "
                     "display_name TEXT NOT NULL, "
                     "organisation TEXT NOT NULL, "
                     "typed_name TEXT NOT NULL, "
                     "address TEXT NOT NULL, "
                     "outcome TEXT NOT NULL, "
                     "duration_ms BIGINT NOT NULL, "
                     "moved TEXT NOT NULL)")
          .arg(key),
      QStringLiteral("CREATE INDEX audit_events_by_time ON audit_events (at_ms)"),
      QStringLiteral("CREATE INDEX audit_events_by_account ON audit_events (account, at_ms)"),
      QStringLiteral("CREATE INDEX audit_events_by_device ON audit_events (device_id, at_ms)"),
  };
  if (dialect == SqlDialect::postgresql) {
    // One function serves both triggers. TRUNCATE needs a trigger of its own, per statement,
    // because it does not fire row triggers.
    statements << QStringLiteral("CREATE FUNCTION audit_events_refuse_change() RETURNS trigger LANGUAGE plpgsql AS "
                                 "$$ BEGIN RAISE EXCEPTION '%1'; END $$")
                      .arg(kRefusal)
               << QStringLiteral("CREATE TRIGGER audit_events_no_change BEFORE UPDATE OR DELETE ON audit_events "
                                 "FOR EACH ROW EXECUTE FUNCTION audit_events_refuse_change()")
               << QStringLiteral("CREATE TRIGGER audit_events_no_truncate BEFORE TRUNCATE ON audit_events "
                                 "FOR EACH STATEMENT EXECUTE FUNCTION audit_events_refuse_change()");
  } else {
    // A SQLite trigger covers a single kind of statement, hence one per word: the loop yields
    // audit_events_no_update and audit_events_no_delete.
    for (const char* what : {"UPDATE", "DELETE"}) {
      statements << QStringLiteral("CREATE TRIGGER audit_events_no_%1 BEFORE %2 ON audit_events "
                                   "BEGIN SELECT RAISE(ABORT, '%3'); END")
                        .arg(QString::fromLatin1(what).toLower(), QString::fromLatin1(what), kRefusal);
    }
    // INSERT OR REPLACE removes the row it collides with without firing the DELETE trigger.
    statements << QStringLiteral("CREATE TRIGGER audit_events_no_replace BEFORE INSERT ON audit_events "
                                 "WHEN EXISTS (SELECT 1 FROM audit_events WHERE seq = NEW.seq) "
                                 "BEGIN SELECT RAISE(ABORT, '%1'); END")
                      .arg(kRefusal);
  }
  return statements;
}

// The columns are NOT NULL; a null QString would be bound as NULL.
QString text(const QString& s) { return s.isNull() ? QStringLiteral("") : s; }

// An empty object is not written as "{}" but goes through text(), so that the column never
// receives NULL.
QString movedText(const QJsonObject& moved) {
  return moved.isEmpty() ? text({}) : QString::fromUtf8(QJsonDocument(moved).toJson(QJsonDocument::Compact));
}

}  // namespace

MigrationResult prepareAuditTable(QSqlDatabase& db) {
  return applyMigrations(db, QStringLiteral("audit"),
                         {Migration{1, QStringLiteral("the append-only table of audit events"), createTable}});
}

// A failed insert rolls back the rows before it, so AuditLog can offer the same batch again
// without doubling them. The first failure ends the loop, and its text is what the caller sees in
// `error`.
bool appendAuditEvents(QSqlDatabase& db, const std::vector<AuditEvent>& events, QString* error) {
  if (!db.transaction()) {
    *error = db.lastError().text();
    return false;
  }
  QSqlQuery insert(db);
  insert.prepare(QStringLiteral(
      "INSERT INTO audit_events (at_ms, kind, session_id, device_id, verified, account, display_name, "
      "organisation, typed_name, address, outcome, duration_ms, moved) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  for (const AuditEvent& e : events) {
    // Must follow the column list of the INSERT. The kind is stored by its name and `verified` as
    // 1 or 0.
    const QVariantList values{e.atMs,          kindName(e.kind),     text(e.sessionId),    text(e.deviceId),
                              e.verified ? 1 : 0, text(e.account),  text(e.displayName),  text(e.organisation),
                              text(e.typedName), text(e.address),   text(e.outcome),      e.durationMs,
                              movedText(e.moved)};
    // Positions count from 0. Every event overwrites all 13 bindings, so the statement is prepared
    // only once.
    for (int i = 0; i < values.size(); ++i) insert.bindValue(i, values[i]);
    if (!insert.exec()) {
      *error = insert.lastError().text();
      db.rollback();
      return false;
    }
  }
  if (!db.commit()) {
    *error = db.lastError().text();
    db.rollback();
    return false;
  }
  return true;
}

bool readAuditRecords(QSqlDatabase& db, const AuditQuery& query,
                      const std::function<void(const AuditRecord&)>& each, QString* error) {
  // The condition that always holds lets every filter start with AND. With only sinceMs and
  // account set, the text ends in "AND at_ms >= ? AND account = ? ORDER BY seq", and `bound` holds
  // the two values in that same order.
  QString sql = QStringLiteral(
      "SELECT seq, at_ms, kind, session_id, device_id, verified, account, display_name, organisation, "
      "typed_name, address, outcome, duration_ms, moved FROM audit_events WHERE 1 = 1");
  QVariantList bound;
  if (query.sinceMs) {
    sql += QStringLiteral(" AND at_ms >= ?");
    bound << *query.sinceMs;
  }
  if (query.untilMs) {
    sql += QStringLiteral(" AND at_ms <= ?");
    bound << *query.untilMs;
  }
  // Empty means no filter, so the events that have no account cannot be asked for on their own;
  // deviceId works the same way.
  if (!query.account.isEmpty()) {
    sql += QStringLiteral(" AND account = ?");
    bound << query.account;
  }
  if (!query.deviceId.isEmpty()) {
    sql += QStringLiteral(" AND device_id = ?");
    bound << query.deviceId;
  }
  // Follows the order of writing rather than at_ms, so a clock that was set back does not reorder
  // the records.
  sql += QStringLiteral(" ORDER BY seq");
  QSqlQuery select(db);
  // Has to come before prepare(). It spares Qt from caching the rows already passed, which keeps a
  // long export small in memory.
  select.setForwardOnly(true);
  select.prepare(sql);
  for (int i = 0; i < bound.size(); ++i) select.bindValue(i, bound[i]);
  if (!select.exec()) {
    *error = select.lastError().text();
    return false;
  }
  while (select.next()) {
    AuditRecord r;
    r.seq = select.value(0).toLongLong();
    AuditEvent& e = r.event;
    e.atMs = select.value(1).toLongLong();
    if (!kindFromName(select.value(2).toString(), &e.kind)) continue;  // written by a newer server
    e.sessionId = select.value(3).toString();
    e.deviceId = select.value(4).toString();
    e.verified = select.value(5).toInt() != 0;
    e.account = select.value(6).toString();
    e.displayName = select.value(7).toString();
    e.organisation = select.value(8).toString();
    e.typedName = select.value(9).toString();
    e.address = select.value(10).toString();
    e.outcome = select.value(11).toString();
    e.durationMs = select.value(12).toLongLong();
    // Text that does not parse to a JSON object gives an empty `moved`, not an error.
    e.moved = QJsonDocument::fromJson(select.value(13).toString().toUtf8()).object();
    each(r);
  }
  return true;
}

}  // namespace korventa::server
