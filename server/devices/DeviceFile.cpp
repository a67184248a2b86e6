/*
 * Moves a JSON device list into the devices table. read() checks the whole file before anything is
 * written, so one bad entry refuses all of it. importDeviceFile() then inserts the entries in
 * chunks and sets the end of the grace time in one transaction, and renames the file only after
 * the commit. A failure before that point leaves the database and the file as they were.
 */
#include "server/devices/DeviceFile.h"

#include "server/DeviceStore.h"
#include "server/Secrets.h"
#include "server/devices/DeviceTables.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace korventa::server::devices {
namespace {

constexpr int kFormatWithSecrets = 2;  // 1 (no "format" key): IDs without secrets

// Accepts lower-case hex digits only; a single capital letter makes read() refuse the file.
bool isSecretHash(const QString& text) {
  if (text.size() != 64) return false;
  for (QChar c : text) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
}

// For "devices.json" tries "devices.json.imported", then "devices.json.imported.2" and so on,
// because QFile::rename does not overwrite an existing file.
QString freeNameBeside(const QString& path) {
  QString target = path + QStringLiteral(".imported");
  for (int n = 2; QFile::exists(target); ++n) target = path + QStringLiteral(".imported.%1").arg(n);
  return target;
}

// `chunk` must not be empty, and the values are bound in the order of the placeholders. A row that
// exists and is not a reservation stays untouched, since the WHERE skips it.
bool insertChunk(QSqlDatabase& db, const QList<std::pair<QString, DeviceFile::Entry>>& chunk, qint64 nowMs,
                 QString* error) {
  // A reservation of the same ID is one a server made and never handed out: the device wins.
  const QString sql = insertRows(chunk.size(), QStringLiteral("(?, ?, ?, ?, 0)")) +
                      QStringLiteral(" ON CONFLICT (device_id) DO UPDATE SET secret_hash = excluded.secret_hash, "
                                     "first_seen = excluded.first_seen, last_seen = excluded.last_seen, reserved = 0 "
                                     "WHERE devices.reserved = 1");
  QSqlQuery query(db);
  query.prepare(sql);
  for (const auto& [id, entry] : chunk) {
    const qint64 seenMs = entry.lastSeenSeconds * 1000;
    query.addBindValue(id);
    query.addBindValue(hashText(entry.secretHash));
    // The first time is capped at now, the second raised to at least now. At nowMs = 5000000, a
    // lastSeen of 3000 s gives 3000000 and 5000000, one of 9000 s gives 5000000 and 9000000, and a
    // missing one gives now twice.
    query.addBindValue(seenMs > 0 ? std::min(seenMs, nowMs) : nowMs);
    query.addBindValue(std::max(seenMs, nowMs));
  }
  if (query.exec()) return true;
  *error = query.lastError().text().trimmed();
  return false;
}

}  // namespace

std::optional<DeviceFile> DeviceFile::read(const QString& path, QString* error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
    return std::nullopt;
  }
  // Checked before readAll(), so an oversized file is never loaded into memory.
  if (f.size() > kMaxFileBytes) {
    *error = QStringLiteral("%1 is larger than %2 MiB").arg(path).arg(kMaxFileBytes / (1024 * 1024));
    return std::nullopt;
  }
  const QByteArray bytes = f.readAll();
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
  const QJsonObject root = doc.object();
  const QJsonValue devicesValue = root.value(QStringLiteral("devices"));
  // readAll() reports no error of its own; comparing sizes catches a read that stopped short.
  if (bytes.size() != f.size() || parseError.error != QJsonParseError::NoError || !doc.isObject() ||
      !devicesValue.isObject()) {
    *error = QStringLiteral("%1 is damaged (%2)")
                 .arg(path, parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                         : QStringLiteral("not a device list"));
    return std::nullopt;
  }
  DeviceFile file;
  const QJsonObject entries = devicesValue.toObject();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const QJsonObject entry = it.value().toObject();
    const QJsonValue hash = entry.value(QStringLiteral("secretHash"));
    // An entry may lack secretHash, which stands for an ID without a secret, but a null or
    // malformed one counts as damage.
    if (!isWellFormedDeviceId(it.key()) || !it.value().isObject() ||
        !(hash.isUndefined() || (hash.isString() && isSecretHash(hash.toString())))) {
      *error = QStringLiteral("%1 is damaged (entry \"%2\")").arg(path, it.key().left(20));
      return std::nullopt;
    }
    // JSON numbers arrive as doubles; a missing lastSeen becomes 0, which insertChunk() replaces
    // with the current time.
    file.devices.insert(it.key(), Entry{static_cast<qint64>(entry.value(QStringLiteral("lastSeen")).toDouble()),
                                        hash.toString().toLatin1()});
  }
  // Without a "format" key toInt() gives 0, so the field stays empty and the import starts the
  // grace time itself.
  if (root.value(QStringLiteral("format")).toInt() >= kFormatWithSecrets) {
    file.legacyClaimsUntilSeconds = static_cast<qint64>(root.value(QStringLiteral("legacyClaimsUntil")).toDouble());
  }
  return file;
}

ImportResult importDeviceFile(QSqlDatabase& db, const QString& path, qint64 nowMs) {
  ImportResult result;
  // No file means nothing to import, which is a success with no devices counted.
  if (!QFile::exists(path)) {
    result.ok = true;
    return result;
  }
  const std::optional<DeviceFile> file = DeviceFile::read(path, &result.error);
  if (!file) return result;
  // One transaction around all chunks and the setting: a failure midway leaves no partial list
  // behind, and the file can be imported again.
  if (!db.transaction()) {
    result.error = db.lastError().text();
    return result;
  }
  QList<std::pair<QString, DeviceFile::Entry>> chunk;
  bool ok = true;
  for (auto it = file->devices.constBegin(); ok && it != file->devices.constEnd(); ++it) {
    chunk.append({it.key(), it.value()});
    if (chunk.size() == kRowsPerInsert) {
      ok = insertChunk(db, chunk, nowMs, &result.error);
      chunk.clear();
    }
  }
  // The last chunk is usually not full and is still waiting here after the loop.
  if (ok && !chunk.isEmpty()) ok = insertChunk(db, chunk, nowMs, &result.error);
  // The grace time for IDs without a secret goes on where the file left it; a file from before
  // secrets starts it now.
  const qint64 legacyEnd = file->legacyClaimsUntilSeconds
                               ? *file->legacyClaimsUntilSeconds * 1000
                               : nowMs + DeviceStore::kLegacyGraceSeconds * 1000;
  if (ok) ok = setSetting(db, kLegacyClaimsUntil, legacyEnd, &result.error);
  if (!ok || !db.commit()) {
    // A failed insert has already filled in its error; a failed commit has not, and its text is
    // taken before rollback() can replace it.
    if (result.error.isEmpty()) result.error = db.lastError().text();
    db.rollback();
    return result;
  }
  result.ok = true;
  // Counts the entries of the file, including those whose existing row was left alone.
  result.imported = static_cast<int>(file->devices.size());
  // Renaming before the commit could put the file aside with its devices not stored.
  const QString target = freeNameBeside(path);
  // Should the rename fail, the next start imports the file again, which changes nothing.
  if (QFile::rename(path, target)) result.renamedTo = target;
  return result;
}

}  // namespace korventa::server::devices
