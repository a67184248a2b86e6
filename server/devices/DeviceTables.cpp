/*
 * Keeps device IDs and a few named numbers in SQL, on the connection the caller passes in. An ID's
 * row starts as a reservation (reserve), becomes a device when it is handed out (issue), has its
 * time and secret renewed by later registrations (markSeen) and goes by release or expire. Each
 * statement on existing device rows names the `reserved` state it may touch, so that a reservation
 * is not taken for a device or the reverse. No function opens a transaction; a caller that needs
 * several calls to succeed or fail together wraps them in its own.
 */
#include "server/devices/DeviceTables.h"

#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace korventa::server::devices {
namespace {

constexpr int kReserveRounds = 8;      // draws of fresh IDs before giving up on the rest of a reservation

bool failed(const QSqlQuery& query, QString* error) {
  *error = query.lastError().text().trimmed();
  return false;
}

// On success `error` is left as it was, so testing it for emptiness afterwards works only if it
// was empty before.
bool run(QSqlQuery& query, QString* error) { return query.exec() || failed(query, error); }

}  // namespace

std::vector<Migration> migrations() {
  return {
      Migration{1, QStringLiteral("devices and their settings"), [](SqlDialect) {
                  return QStringList{
                      QStringLiteral("CREATE TABLE devices ("
                                     "device_id TEXT PRIMARY KEY, "
                                     "secret_hash TEXT NOT NULL DEFAULT '', "
                                     "first_seen BIGINT NOT NULL, "
                                     "last_seen BIGINT NOT NULL, "
                                     "reserved INTEGER NOT NULL DEFAULT 0)"),
                      // The sweeps look for old devices and old reservations.
                      QStringLiteral("CREATE INDEX devices_by_age ON devices (reserved, last_seen)"),
                      QStringLiteral("CREATE TABLE device_settings (name TEXT PRIMARY KEY, value BIGINT NOT NULL)"),
                  };
                }},
  };
}

// Gives just the head of the statement: the caller adds any conflict clause and binds the values
// row by row. Two rows of "(?, ?)" end the text in "VALUES (?, ?), (?, ?)"; `rows` must be at
// least 1, as nothing would follow VALUES otherwise.
QString insertRows(qsizetype rows, const QString& row) {
  QString sql = QStringLiteral("INSERT INTO devices (device_id, secret_hash, first_seen, last_seen, reserved) VALUES ");
  for (qsizetype i = 0; i < rows; ++i) sql += i ? QStringLiteral(", ") + row : row;
  return sql;
}

// A null QString would be bound as SQL NULL, which the NOT NULL column refuses.
QString hashText(const QByteArray& secretHash) {
  return secretHash.isEmpty() ? QStringLiteral("") : QString::fromLatin1(secretHash);
}

bool lookUp(QSqlDatabase& db, const QString& deviceId, std::optional<StoredDevice>* device, QString* error) {
  QSqlQuery query(db);
  query.setForwardOnly(true);
  query.prepare(QStringLiteral("SELECT secret_hash FROM devices WHERE device_id = ? AND reserved = 0"));
  query.addBindValue(deviceId);
  if (!run(query, error)) return false;
  // Finding no row is a success with `device` emptied; after a failed query `device` keeps what it
  // held.
  if (query.next()) *device = StoredDevice{query.value(0).toString().toLatin1()};
  else device->reset();
  return true;
}

// Each round inserts one statement's worth of candidates and keeps those that went in. For a count
// of 450 without clashes the rounds take 200, 200 and 50; a clash leaves a gap that the next round
// draws for. Eight rounds of 200 cap a call at 1600 IDs, so the result can be shorter than `count`
// without an error.
QStringList reserve(QSqlDatabase& db, int count, const std::function<QString()>& randomId, qint64 nowMs,
                    QString* error) {
  QStringList got;
  for (int round = 0; round < kReserveRounds && got.size() < count; ++round) {
    QSet<QString> candidates;
    const int wanted = std::min<int>(count - static_cast<int>(got.size()), kRowsPerInsert);
    // The set drops repeats, and the limit of four draws per wanted ID ends the loop even if
    // randomId keeps returning the same few values.
    for (int draws = 0; candidates.size() < wanted && draws < wanted * 4; ++draws) {
      const QString id = randomId();
      if (!got.contains(id)) candidates.insert(id);
    }
    // RETURNING lists just the rows this statement inserted, so an ID that clashed is not among
    // them, even when another server took it at the same moment.
    const QString sql = insertRows(candidates.size(), QStringLiteral("(?, '', ?, ?, 1)")) + QStringLiteral(" ON CONFLICT (device_id) DO NOTHING RETURNING device_id");
    QSqlQuery query(db);
    query.setForwardOnly(true);
    query.prepare(sql);
    // Bound in the order of the placeholders: ID, first_seen, last_seen. In a reservation
    // last_seen is the time it was made, which release and expire go by.
    for (const QString& id : candidates) {
      query.addBindValue(id);
      query.addBindValue(nowMs);
      query.addBindValue(nowMs);
    }
    if (!query.exec()) {
      failed(query, error);
      return got;  // those of earlier statements are taken
    }
    while (query.next()) got.append(query.value(0).toString());
  }
  return got;
}

bool issue(QSqlDatabase& db, const QString& deviceId, const QByteArray& secretHash, qint64 nowMs, bool* taken,
           QString* error) {
  QSqlQuery query(db);
  // The condition on `reserved` makes the row count the answer: one row changed means the
  // reservation was still there. first_seen is set anew, so it tells when the ID was handed out,
  // not when it was reserved.
  query.prepare(QStringLiteral("UPDATE devices SET reserved = 0, secret_hash = ?, first_seen = ?, last_seen = ? "
                               "WHERE device_id = ? AND reserved = 1"));
  query.addBindValue(hashText(secretHash));
  query.addBindValue(nowMs);
  query.addBindValue(nowMs);
  query.addBindValue(deviceId);
  if (!run(query, error)) return false;
  *taken = query.numRowsAffected() != 1;
  return true;
}

bool markSeen(QSqlDatabase& db, const QString& deviceId, const QByteArray& secretHash, qint64 nowMs, QString* error) {
  QSqlQuery query(db);
  // Two statements, so that a registration without a new hash leaves the stored one alone. An ID
  // with no issued row changes nothing and still gives true.
  if (secretHash.isEmpty()) {
    query.prepare(QStringLiteral("UPDATE devices SET last_seen = ? WHERE device_id = ? AND reserved = 0"));
    query.addBindValue(nowMs);
  } else {
    query.prepare(QStringLiteral("UPDATE devices SET last_seen = ?, secret_hash = ? WHERE device_id = ? AND reserved = 0"));
    query.addBindValue(nowMs);
    query.addBindValue(hashText(secretHash));
  }
  query.addBindValue(deviceId);
  return run(query, error);
}

// Stops at the first failure; outside a transaction the deletions before it stay. An ID issued in
// the meantime is passed over.
bool release(QSqlDatabase& db, const QStringList& deviceIds, qint64 madeAfter, QString* error) {
  QSqlQuery query(db);
  query.prepare(QStringLiteral("DELETE FROM devices WHERE device_id = ? AND reserved = 1 AND last_seen > ?"));
  for (const QString& id : deviceIds) {
    query.addBindValue(id);
    query.addBindValue(madeAfter);
    if (!run(query, error)) return false;
  }
  return true;
}

std::optional<Expired> expire(QSqlDatabase& db, qint64 seenBefore, qint64 reservedBefore, int limit, QString* error) {
  Expired removed;
  // Devices first, then reservations, each with its own age limit. A time of 0 or less skips its
  // pass, which is how device expiry is switched off.
  for (const auto& [reserved, before] : {std::pair{0, seenBefore}, std::pair{1, reservedBefore}}) {
    if (before <= 0) continue;
    QSqlQuery query(db);
    query.prepare(QStringLiteral("DELETE FROM devices WHERE device_id IN (SELECT device_id FROM devices "
                                 "WHERE reserved = ? AND last_seen < ? LIMIT ?)"));
    query.addBindValue(reserved);
    query.addBindValue(before);
    query.addBindValue(limit);
    if (!run(query, error)) return std::nullopt;
    (reserved ? removed.reservations : removed.devices) += std::max(0, query.numRowsAffected());
  }
  return removed;
}

// Insert first, then read: when several servers start at once, one stores its fallback, the other
// inserts do nothing, and all read back the same number.
std::optional<qint64> setting(QSqlDatabase& db, const char* name, qint64 fallback, QString* error) {
  QSqlQuery insert(db);
  insert.prepare(QStringLiteral("INSERT INTO device_settings (name, value) VALUES (?, ?) ON CONFLICT (name) DO NOTHING"));
  insert.addBindValue(QString::fromLatin1(name));
  insert.addBindValue(fallback);
  if (!run(insert, error)) return std::nullopt;
  QSqlQuery query(db);
  query.prepare(QStringLiteral("SELECT value FROM device_settings WHERE name = ?"));
  query.addBindValue(QString::fromLatin1(name));
  if (!run(query, error)) return std::nullopt;
  if (!query.next()) {
    *error = QStringLiteral("the setting %1 went missing").arg(QLatin1String(name));
    return std::nullopt;
  }
  return query.value(0).toLongLong();
}

bool setSetting(QSqlDatabase& db, const char* name, qint64 value, QString* error) {
  QSqlQuery query(db);
  query.prepare(QStringLiteral("INSERT INTO device_settings (name, value) VALUES (?, ?) "
                               "ON CONFLICT (name) DO UPDATE SET value = excluded.value"));
  query.addBindValue(QString::fromLatin1(name));
  query.addBindValue(value);
  return run(query, error);
}

std::optional<qint64> countIssued(QSqlDatabase& db, QString* error) {
  QSqlQuery query(db);
  if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM devices WHERE reserved = 0")) || !query.next()) {
    failed(query, error);
    return std::nullopt;
  }
  return query.value(0).toLongLong();
}

}  // namespace korventa::server::devices
