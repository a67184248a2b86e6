#pragma once
// The device IDs this server has handed out, kept in a JSON file so that an agent keeps its ID across
// restarts of the server. Each ID carries the hash of the secret its agent got with it; only the
// agent that holds that secret gets the ID again. IDs from before device secrets (and those of agents
// that keep no secret) have no hash: they can be claimed without one until `legacyClaimsUntil()`, a
// grace time that starts when a store first comes into use with this version.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>

namespace korventa::server {

class DeviceStore {
 public:
  static constexpr qint64 kLegacyGraceSeconds = 30LL * 24 * 3600;
  static constexpr qint64 kMaxFileBytes = 256LL * 1024 * 1024;

  // `filePath` is read at once if it exists. A file that cannot be read whole (unreadable, too large,
  // damaged) leaves the store empty with loadError() set: the server must not start on it, or every
  // device in it would be lost with the next save. `nowSeconds` reads the wall clock (seconds since
  // the epoch).
  explicit DeviceStore(QString filePath, std::function<qint64()> nowSeconds = {});

  QString loadError() const { return loadError_; }
  bool contains(const QString& deviceId) const { return devices_.contains(deviceId); }
  int size() const { return static_cast<int>(devices_.size()); }
  qint64 legacyClaimsUntil() const { return legacyClaimsUntil_; }

  // The hash kept for a device secret.
  static QByteArray hashSecret(const QString& secret);

  // A fresh random nine-digit ID that the store did not hold, recorded with `secretHash` (empty for an
  // agent that keeps no secret) and saved.
  QString assignNew(const QByteArray& secretHash);

  enum class Claim { refused, bySecret, legacy };
  // Whether an agent that sends `deviceId` with `secret` (nullopt: the agent sent none) gets that ID:
  // by its secret, as a device without a secret while legacy claims last, or not at all (an ID never
  // handed out, a wrong or missing secret).
  Claim claim(const QString& deviceId, const std::optional<QString>& secret) const;
  // Records the registration of a known ID now; a non-empty `secretHash` becomes the device's secret.
  void confirm(const QString& deviceId, const QByteArray& secretHash);

  // False when the last save failed (the store then lives on in memory). The first failed save after a
  // good one is logged with its reason, and so is the next good one.
  bool lastSaveSucceeded() const { return lastSaveOk_; }
  // Whether the store can be written now: after a failed save it is saved again, else a probe file is
  // written and removed beside it.
  bool checkWritable();

 private:
  struct Device {
    qint64 lastSeen = 0;     // seconds since the epoch
    QByteArray secretHash;   // SHA-256, hex; empty: no secret yet
  };
  void load();
  void save();

  QString filePath_;
  std::function<qint64()> now_;
  QHash<QString, Device> devices_;
  qint64 legacyClaimsUntil_ = 0;
  QString loadError_;
  bool lastSaveOk_ = true;
};

}  // namespace korventa::server
