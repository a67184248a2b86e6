#pragma once
// The JSON file in which servers before the SQL store kept their device IDs (<state dir>/devices.json),
// read whole so that its devices move into the SQL store on the first start with it.

#include <QByteArray>
#include <QHash>
#include <QSqlDatabase>
#include <QString>

#include <optional>

namespace korventa::server::devices {

struct DeviceFile {
  static constexpr qint64 kMaxFileBytes = 256LL * 1024 * 1024;

  struct Entry {
    qint64 lastSeenSeconds = 0;
    QByteArray secretHash;  // SHA-256, hex; empty: none yet
  };
  QHash<QString, Entry> devices;
  std::optional<qint64> legacyClaimsUntilSeconds;  // none in a file from before device secrets

  // The file whole; nullopt with `error` when it cannot be read whole (unreadable, too large, damaged):
  // then nothing of it may be used, or the devices in it would be lost.
  static std::optional<DeviceFile> read(const QString& path, QString* error);
};

struct ImportResult {
  bool ok = false;
  int imported = 0;    // devices in the file
  QString renamedTo;   // where the file went (empty: there was none to import)
  QString error;
};

// Moves the devices of the file at `path`, if there is one, into the devices table in one transaction
// (an ID already in the table keeps its row), then renames the file to `path`.imported. The import
// counts as a sighting: an imported device expires no sooner than a full expiry time after it.
ImportResult importDeviceFile(QSqlDatabase& db, const QString& path, qint64 nowMs);

}  // namespace korventa::server::devices
