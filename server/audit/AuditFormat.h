#pragma once
// How `korventa-server audit` writes a record: one JSON object per line (JSON Lines, for export), or one
// line of text for a person to read (names quoted, control characters escaped).

#include "server/audit/AuditTable.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace korventa::server {

// Keys: seq, at (UTC, ISO 8601 with milliseconds), atMs, kind, sessionId, deviceId, verified, account,
// displayName, organisation, typedName, address; outcome and durationMs where they apply; moved for a
// report.
QJsonObject auditJson(const AuditRecord& record);
QByteArray auditJsonLine(const AuditRecord& record);  // with the line feed
QString auditTextLine(const AuditRecord& record);     // without

}  // namespace korventa::server
