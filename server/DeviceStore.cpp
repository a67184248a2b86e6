/*
 * Mirrors an in-memory table of device IDs and last-seen times in a JSON file. The constructor
 * loads the file once; after that the table is the authority, and each recorded ID rewrites the
 * file whole.
 */
#include "server/DeviceStore.h"

#include "server/Secrets.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace korventa::server {

DeviceStore::DeviceStore(QString filePath) : filePath_(std::move(filePath)) { load(); }

void DeviceStore::load() {
  QFile f(filePath_);
  if (!f.open(QIODevice::ReadOnly)) return;
  const QJsonDocument doc = QJsonDocument::fromJson(f.read(16 * 1024 * 1024));
  const QJsonObject devices = doc.object().value(QStringLiteral("devices")).toObject();
  for (auto it = devices.begin(); it != devices.end(); ++it) {
    // Malformed keys are skipped here, so they also vanish from the file at the next save.
    if (isWellFormedDeviceId(it.key())) {
      // JSON numbers are doubles, which hold whole seconds exactly up to 2^53. A missing time
      // becomes 0.
      lastSeen_.insert(it.key(), static_cast<qint64>(it.value().toObject().value("lastSeen").toDouble()));
    }
  }
}

void DeviceStore::save() {
  QJsonObject devices;
  for (auto it = lastSeen_.constBegin(); it != lastSeen_.constEnd(); ++it) {
    devices.insert(it.key(), QJsonObject{{"lastSeen", static_cast<double>(it.value())}});
  }
  QDir().mkpath(QFileInfo(filePath_).absolutePath());
  // QSaveFile replaces the old file only on commit(), so a failed write leaves the previous
  // contents in place.
  QSaveFile f(filePath_);
  lastSaveOk_ = f.open(QIODevice::WriteOnly) &&
                f.write(QJsonDocument(QJsonObject{{"devices", devices}}).toJson()) >= 0 && f.commit();
}

QString DeviceStore::assignNew() {
  QString id;
  do {
    id = randomDeviceId();
  } while (lastSeen_.contains(id));
  remember(id);
  return id;
}

bool DeviceStore::remember(const QString& deviceId) {
  if (!isWellFormedDeviceId(deviceId)) return false;
  lastSeen_.insert(deviceId, QDateTime::currentSecsSinceEpoch());
  save();
  return true;
}

}  // namespace korventa::server
