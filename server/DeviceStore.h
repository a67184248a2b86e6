#pragma once
// The device IDs this server has handed out or accepted, kept in a JSON file so that an agent keeps
// its ID across restarts of the server.

#include <QHash>
#include <QString>

namespace korventa::server {

class DeviceStore {
 public:
  // `filePath` is read at once if it exists; an unreadable or damaged file starts an empty store (the
  // file is then rewritten on the next change).
  explicit DeviceStore(QString filePath);

  bool contains(const QString& deviceId) const { return lastSeen_.contains(deviceId); }
  int size() const { return static_cast<int>(lastSeen_.size()); }

  // A fresh random nine-digit ID that the store did not hold, recorded and saved.
  QString assignNew();
  // Records a well-formed ID (new or known) as seen now and saves. False for a malformed ID.
  bool remember(const QString& deviceId);

  // False when the last save failed (the store then lives on in memory).
  bool lastSaveSucceeded() const { return lastSaveOk_; }

 private:
  void load();
  void save();

  QString filePath_;
  QHash<QString, qint64> lastSeen_;  // device ID -> seconds since the epoch
  bool lastSaveOk_ = true;
};

}  // namespace korventa::server
