/*
 * Brings one component's tables up to the newest version in a given list of migrations.
 * applyMigrations() makes sure the version table exists, reads the component's version, refuses
 * one above the list's newest, and then passes the missing migrations to applyOne() in ascending
 * order. The run stops at the first failure; what was committed before it stays, and `to` tells
 * how far it got.
 */
#include "server/store/SchemaMigrations.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <optional>

namespace korventa::server {
namespace {

bool run(QSqlDatabase& db, const QString& sql, QString* error) {
  QSqlQuery query(db);
  if (query.exec(sql)) return true;
  *error = query.lastError().text();
  return false;
}

bool ensureVersionTable(QSqlDatabase& db, QString* error) {
  return run(db,
             QStringLiteral("CREATE TABLE IF NOT EXISTS schema_versions ("
                            "component TEXT PRIMARY KEY, version INTEGER NOT NULL)"),
             error);
}

std::optional<int> currentVersion(QSqlDatabase& db, const QString& component, QString* error) {
  QSqlQuery query(db);
  query.prepare(QStringLiteral("SELECT version FROM schema_versions WHERE component = ?"));
  query.addBindValue(component);
  if (!query.exec()) {
    *error = query.lastError().text();
    return std::nullopt;
  }
  // No row means that nothing was applied yet for this component; 0 lies below the first version,
  // so every migration from 1 on is due.
  return query.next() ? query.value(0).toInt() : 0;
}

bool recordVersion(QSqlDatabase& db, const QString& component, int version, QString* error) {
  QSqlQuery query(db);
  // The upsert serves a component's first migration and later ones alike; it relies on component
  // being the primary key.
  query.prepare(QStringLiteral("INSERT INTO schema_versions (component, version) VALUES (?, ?) "
                               "ON CONFLICT (component) DO UPDATE SET version = excluded.version"));
  query.addBindValue(component);
  query.addBindValue(version);
  if (query.exec()) return true;
  *error = query.lastError().text();
  return false;
}

bool applyOne(QSqlDatabase& db, const QString& component, const Migration& m, QString* error) {
  if (!db.transaction()) {
    *error = db.lastError().text();
    return false;
  }
  for (const QString& sql : m.statements(dialectOf(db))) {
    if (!run(db, sql, error)) {
      db.rollback();
      return false;
    }
  }
  // The version is written in the same transaction as the statements, so tables and recorded
  // version change together or not at all.
  if (!recordVersion(db, component, m.version, error) || !db.commit()) {
    // recordVersion() fills `error` itself. If it is still empty, the commit failed and the
    // connection holds the reason; this needs `error` to be empty on entry.
    if (error->isEmpty()) *error = db.lastError().text();
    db.rollback();
    return false;
  }
  return true;
}

}  // namespace

MigrationResult applyMigrations(QSqlDatabase& db, const QString& component,
                                const std::vector<Migration>& migrations) {
  MigrationResult result;
  if (!ensureVersionTable(db, &result.error)) return result;
  const std::optional<int> current = currentVersion(db, component, &result.error);
  if (!current) return result;
  result.from = result.to = *current;

  std::vector<const Migration*> ordered;
  for (const Migration& m : migrations) ordered.push_back(&m);
  // Sorts pointers, so the caller's list keeps its order and no migration is copied.
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->version < b->version; });
  const int newestKnown = ordered.empty() ? 0 : ordered.back()->version;
  if (*current > newestKnown) {
    result.error = QStringLiteral("the %1 tables are at version %2, newer than this server knows (%3)")
                       .arg(component).arg(*current).arg(newestKnown);
    return result;
  }
  for (const Migration* m : ordered) {
    // At version 2 with migrations 1 to 4, the first two are skipped and 3 and 4 run. If 4 fails,
    // `to` stays at 3 and the next call resumes there.
    if (m->version <= result.to) continue;
    if (!applyOne(db, component, *m, &result.error)) {
      result.error = QStringLiteral("%1 migration %2 (%3): %4").arg(component).arg(m->version).arg(m->name, result.error);
      return result;
    }
    result.to = m->version;
  }
  result.ok = true;
  return result;
}

}  // namespace korventa::server
