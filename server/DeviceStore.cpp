#include "server/DeviceStore.h"

#include "server/ServerLog.h"

#include "server/Secrets.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSaveFile>
#include <QTemporaryFile>

namespace korventa::server {
namespace {

constexpr int kFormat = 2;  // 1 (no "format" key): IDs without secrets

bool isSecretHash(const QString& text) {
  if (text.size() != 64) return false;
  for (QChar c : text) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
}

}  // namespace

DeviceStore::DeviceStore(QString filePath, std::function<qint64()> nowSeconds)
    : filePath_(std::move(filePath)),
      now_(nowSeconds ? std::move(nowSeconds) : [] { return QDateTime::currentSecsSinceEpoch(); }) {
  load();
}

QByteArray DeviceStore::hashSecret(const QString& secret) {
  return QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256).toHex();
}

void DeviceStore::load() {
  legacyClaimsUntil_ = now_() + kLegacyGraceSeconds;
  QFile f(filePath_);
  if (!f.exists()) return;
  if (!f.open(QIODevice::ReadOnly)) {
    loadError_ = QStringLiteral("cannot read %1: %2").arg(filePath_, f.errorString());
    return;
  }
  if (f.size() > kMaxFileBytes) {
    loadError_ = QStringLiteral("%1 is larger than %2 MiB").arg(filePath_).arg(kMaxFileBytes / (1024 * 1024));
    return;
  }
  const QByteArray bytes = f.readAll();
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
  const QJsonObject root = doc.object();
  const QJsonValue devicesValue = root.value(QStringLiteral("devices"));
  if (bytes.size() != f.size() || parseError.error != QJsonParseError::NoError || !doc.isObject() ||
      !devicesValue.isObject()) {
    loadError_ = QStringLiteral("%1 is damaged (%2)")
                     .arg(filePath_, parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                                   : QStringLiteral("not a device list"));
    return;
  }
  QHash<QString, Device> devices;
  const QJsonObject entries = devicesValue.toObject();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const QJsonObject entry = it.value().toObject();
    const QJsonValue hash = entry.value(QStringLiteral("secretHash"));
    if (!isWellFormedDeviceId(it.key()) || !it.value().isObject() ||
        !(hash.isUndefined() || (hash.isString() && isSecretHash(hash.toString())))) {
      loadError_ = QStringLiteral("%1 is damaged (entry \"%2\")").arg(filePath_, it.key().left(20));
      return;
    }
    devices.insert(it.key(), Device{static_cast<qint64>(entry.value(QStringLiteral("lastSeen")).toDouble()),
                                    hash.toString().toLatin1()});
  }
  devices_ = std::move(devices);
  // A store from before device secrets starts the grace time now; a newer one keeps its own.
  if (root.value(QStringLiteral("format")).toInt() >= kFormat) {
    legacyClaimsUntil_ = static_cast<qint64>(root.value(QStringLiteral("legacyClaimsUntil")).toDouble());
  }
}

void DeviceStore::save() {
  QJsonObject devices;
  for (auto it = devices_.constBegin(); it != devices_.constEnd(); ++it) {
    QJsonObject entry{{"lastSeen", static_cast<double>(it->lastSeen)}};
    if (!it->secretHash.isEmpty()) entry.insert("secretHash", QString::fromLatin1(it->secretHash));
    devices.insert(it.key(), entry);
  }
  const QJsonObject root{{"format", kFormat},
                         {"legacyClaimsUntil", static_cast<double>(legacyClaimsUntil_)},
                         {"devices", devices}};
  QDir().mkpath(QFileInfo(filePath_).absolutePath());
  QSaveFile f(filePath_);
  const bool ok = f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(root).toJson()) >= 0 && f.commit();
  if (!ok && lastSaveOk_) {
    qCWarning(lcServer, "cannot save the device store %s: %s; its %d devices are kept in memory until a save succeeds",
             qPrintable(filePath_), qPrintable(f.errorString()), size());
  } else if (ok && !lastSaveOk_) {
    qCInfo(lcServer, "the device store %s is saved again (%d devices)", qPrintable(filePath_), size());
  }
  lastSaveOk_ = ok;
}

bool DeviceStore::checkWritable() {
  if (!lastSaveOk_) {
    save();
    return lastSaveOk_;
  }
  QTemporaryFile probe(filePath_ + QStringLiteral(".probe-XXXXXX"));
  return probe.open() && probe.write("1", 1) == 1 && probe.flush();
}

QString DeviceStore::assignNew(const QByteArray& secretHash) {
  QString id;
  do {
    id = randomDeviceId();
  } while (devices_.contains(id));
  devices_.insert(id, Device{now_(), secretHash});
  save();
  return id;
}

DeviceStore::Claim DeviceStore::claim(const QString& deviceId, const std::optional<QString>& secret) const {
  const auto it = devices_.constFind(deviceId);
  if (it == devices_.constEnd()) return Claim::refused;
  if (!it->secretHash.isEmpty()) {
    return secret && constantTimeEquals(hashSecret(*secret), it->secretHash) ? Claim::bySecret : Claim::refused;
  }
  const bool withoutSecret = !secret || secret->isEmpty();
  return withoutSecret && now_() < legacyClaimsUntil_ ? Claim::legacy : Claim::refused;
}

void DeviceStore::confirm(const QString& deviceId, const QByteArray& secretHash) {
  const auto it = devices_.find(deviceId);
  if (it == devices_.end()) return;
  it->lastSeen = now_();
  if (!secretHash.isEmpty()) it->secretHash = secretHash;
  save();
}

}  // namespace korventa::server
