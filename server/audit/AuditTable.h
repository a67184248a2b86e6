#pragma once
// The audit trail's table in the server's database (component "audit"). Rows are only ever added: the
// table's triggers refuse every UPDATE and DELETE (and, on PostgreSQL, TRUNCATE), and nothing here
// changes a row once written.

#include "server/audit/AuditEvent.h"
#include "server/store/SchemaMigrations.h"

#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace korventa::server {

// Creates or brings up to date the audit table.
MigrationResult prepareAuditTable(QSqlDatabase& db);

// Appends the events in one transaction, in order; nothing of them when it fails.
bool appendAuditEvents(QSqlDatabase& db, const std::vector<AuditEvent>& events, QString* error);

struct AuditRecord {
  qint64 seq = 0;  // the order the events were written in
  AuditEvent event;
};

// Which records to list: each filter that is set must match; times are inclusive.
struct AuditQuery {
  std::optional<qint64> sinceMs;
  std::optional<qint64> untilMs;
  QString account;
  QString deviceId;
};

// Hands each matching record to `each`, oldest first, one at a time (an export of any length never
// sits in memory whole). False with `error` when the table cannot be read.
bool readAuditRecords(QSqlDatabase& db, const AuditQuery& query,
                      const std::function<void(const AuditRecord&)>& each, QString* error);

}  // namespace korventa::server
