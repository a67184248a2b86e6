#pragma once
// The "devices" component's tables and the statements on them, shared by the store (reads, on the
// server's thread) and its writer (on a thread of its own, with its own connection).
//
// devices: one row per ID. `reserved` = 1 marks an ID a server has taken for later use but not yet
// handed out: the unique key makes sure that no two servers on one database take the same ID, and a
// reserved row is never claimed. Times are milliseconds since the epoch.
// device_settings: named numbers of the store (the end of legacy claims).

#include "server/store/SchemaMigrations.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace korventa::server::devices {

inline constexpr char kComponent[] = "devices";
inline constexpr char kLegacyClaimsUntil[] = "legacy_claims_until";

std::vector<Migration> migrations();

// Rows of devices written by one statement at most: well below SQLite's limit of bound values.
inline constexpr int kRowsPerInsert = 200;
// "INSERT INTO devices (all columns) VALUES row, row, …" with `rows` copies of `row` ("(?, ?, …)").
QString insertRows(qsizetype rows, const QString& row);

// A secret hash as the text of its column: never NULL, '' for none.
QString hashText(const QByteArray& secretHash);

struct StoredDevice {
  QByteArray secretHash;  // empty: none yet
};
// The issued device `deviceId`; nullopt when there is none. False with `error` when the query failed.
bool lookUp(QSqlDatabase& db, const QString& deviceId, std::optional<StoredDevice>* device, QString* error);

// Takes up to `count` fresh IDs drawn by `randomId` as reserved rows; returns those it got (an ID that
// exists already is skipped and another drawn, a bounded number of times). `error` is set when an
// insert failed; the IDs of the inserts before it are returned all the same.
QStringList reserve(QSqlDatabase& db, int count, const std::function<QString()>& randomId, qint64 nowMs,
                    QString* error);

// A reserved ID handed out now with `secretHash`. False with `error` when the statement failed; `taken`
// is set when the row was no longer a reservation of this server's (it was swept or imported over).
bool issue(QSqlDatabase& db, const QString& deviceId, const QByteArray& secretHash, qint64 nowMs, bool* taken,
           QString* error);
// A registration of a known ID now; a non-empty `secretHash` replaces the device's secret.
bool markSeen(QSqlDatabase& db, const QString& deviceId, const QByteArray& secretHash, qint64 nowMs, QString* error);
// Removes reservations that were never handed out, made after `madeAfter` (older ones may have been
// swept and taken again by another server).
bool release(QSqlDatabase& db, const QStringList& deviceIds, qint64 madeAfter, QString* error);

// Removes up to `limit` devices last seen before `seenBefore` (0: none) and up to `limit` reservations
// made before `reservedBefore`. The numbers removed, or nullopt with `error` set.
struct Expired {
  int devices = 0;
  int reservations = 0;
};
std::optional<Expired> expire(QSqlDatabase& db, qint64 seenBefore, qint64 reservedBefore, int limit, QString* error);

// A named number of device_settings; `fallback` is stored first when it has none yet.
std::optional<qint64> setting(QSqlDatabase& db, const char* name, qint64 fallback, QString* error);
bool setSetting(QSqlDatabase& db, const char* name, qint64 value, QString* error);

// How many issued devices the store holds.
std::optional<qint64> countIssued(QSqlDatabase& db, QString* error);

}  // namespace korventa::server::devices
