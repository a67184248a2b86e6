#pragma once
// The device store on the server's SQL database (SQLite or PostgreSQL): one row per device ID with the
// hash of its secret and when it was first and last seen. Several servers may share one PostgreSQL:
// the ID's unique key keeps them from handing out the same ID twice.
//
// Reads (is this ID known, with which secret) are single-row lookups on the server's own connection.
// Writes never happen on the server's thread: they go to a DeviceWriter, and until it has written
// them the store answers from what it queued. New IDs come from a supply the writer reserved ahead.

#include "server/DeviceStore.h"
#include "server/devices/DeviceTables.h"
#include "server/devices/DeviceWriter.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

namespace korventa::server {

class Database;

class SqlDeviceStore : public QObject, public DeviceStore {
 public:
  struct Settings {
    QString importFile;             // today's devices.json, moved into the tables on the first start
    qint64 expiryDays = 730;        // a device not seen for this long is removed; 0: never
    int reservedIds = 1024;         // IDs kept at hand for new devices
    devices::DeviceWriter::Settings writer;
    std::function<qint64()> nowMs;      // the wall clock; empty: the system's
    std::function<QString()> randomId;  // empty: randomDeviceId()
  };

  // Brings the tables up to date, imports `importFile` when there is one, and starts the writer.
  // Empty result with `error` set when the store cannot be used (the server must not start then).
  static std::unique_ptr<SqlDeviceStore> open(Database& database, Settings settings, QString* error);
  ~SqlDeviceStore() override;  // writes what is queued

  Claim claim(const QString& deviceId, const std::optional<QString>& secret) override;
  QString assignNew(const QByteArray& secretHash) override;
  void confirm(const QString& deviceId, const QByteArray& secretHash) override;

  qint64 legacyClaimsUntilMs() const { return legacyClaimsUntilMs_; }
  // False while writes fail (they wait in memory and are tried again). The first failure after a good
  // write is logged with its reason, and so is the next good write.
  bool lastSaveSucceeded() const { return writesOk_; }
  // Whether the store works now: its writes succeed and its database answers; asks the writer to try a
  // failed write again at once.
  bool checkWritable();
  // Whether every change made so far is in the database.
  bool allWritten() const { return pending_.isEmpty() && writtenThrough_ >= lastNumber_; }
  // How often a new device found no reserved ID at hand and one was reserved on this thread.
  int reservationsOnThisThread() const { return reservationsHere_; }
  // Writes what is queued and stops the writer; the store only reads afterwards. The number of changes
  // that could not be written.
  int flush();

 private:
  SqlDeviceStore(Database& database, Settings settings);
  struct Pending {
    QByteArray secretHash;  // the device's secret as last given (empty: none or unchanged)
    bool known = false;     // the hash above is the device's whole secret, whatever the table says
    quint64 number = 0;     // the writer's number of the latest change to it
  };
  struct Reservation {
    QString id;
    qint64 atMs = 0;
  };
  bool start(QString* error);
  std::optional<devices::StoredDevice> lookUp(const QString& deviceId, bool* failed);
  bool reconnect();
  void takeReserved(const QStringList& ids, qint64 atMs);
  void onWritten(quint64 number);
  void onHealth(bool ok, const QString& error, int waiting);
  void topUpReservations();

  Database& database_;
  Settings settings_;
  std::unique_ptr<devices::DeviceWriter> writer_;
  QHash<QString, Pending> pending_;
  std::deque<Reservation> reservations_;
  bool topUpAsked_ = false;
  int reservationsHere_ = 0;
  qint64 legacyClaimsUntilMs_ = 0;
  quint64 lastNumber_ = 0;
  quint64 writtenThrough_ = 0;
  bool writesOk_ = true;
  bool readsFailing_ = false;
  QDeadlineTimer reconnectAllowed_{0};
};

}  // namespace korventa::server
