#pragma once
// Writes the device store's changes on a thread of its own, over a database connection of its own, so
// that no write ever holds up the server's event loop: registrations are queued here and written in
// batches, one transaction each. It also keeps a supply of reserved IDs for new devices and sweeps out
// devices unseen for too long, a small batch at a time. A batch that fails stays queued and is tried
// again (with a new connection) until it succeeds; its reports say so.
//
// The reports are called on this writer's thread; the owner posts them to its own.

#include "server/store/DatabaseLocation.h"

#include <QByteArray>
#include <QString>
#include <QSet>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace korventa::server {
class Database;
}

namespace korventa::server::devices {

class DeviceWriter {
 public:
  struct Settings {
    int maxBatch = 500;                               // changes in one transaction
    std::chrono::milliseconds retryAfter{1000};       // after a failed batch
    std::chrono::milliseconds sweepEvery{std::chrono::minutes(10)};
    qint64 expiryMs = 0;                              // 0: devices never expire
    int sweepBatch = 500;                             // rows removed in one statement
  };
  struct Reports {
    std::function<void(quint64 writtenThrough)> written;  // every change up to this number is stored
    std::function<void(const QStringList& ids, qint64 atMs)> reserved;  // after each reserve(), maybe none
    std::function<void(bool ok, const QString& error, int waiting)> health;  // on every change of state
    std::function<void(int removed)> expired;  // after each sweep that removed devices (not reservations)
  };

  // `reservedBefore`: IDs the owner reserved itself; like those this writer reserves, they are released
  // at stop() unless handed out by issue() before.
  DeviceWriter(DatabaseLocation location, Settings settings, Reports reports, std::function<qint64()> nowMs,
               std::function<QString()> randomId, const QStringList& reservedBefore);
  ~DeviceWriter();  // stop() if not done
  DeviceWriter(const DeviceWriter&) = delete;
  DeviceWriter& operator=(const DeviceWriter&) = delete;

  // Each change gets a number, counted up from 1.
  quint64 issue(const QString& deviceId, const QByteArray& secretHash, qint64 atMs);
  quint64 seen(const QString& deviceId, const QByteArray& secretHash, qint64 atMs);
  void reserve(int count);
  // An ID the owner reserved on its own connection, to be released at stop() unless handed out.
  void adoptReservation(const QString& deviceId);
  // Tries a failed batch again now.
  void retryNow();
  // Writes what is queued (one more try if the database fails), releases the reservations not handed
  // out, and ends the thread. Returns how many changes could not be written.
  int stop();

 private:
  struct Change {
    enum class Kind { issue, seen } kind;
    quint64 number = 0;
    QString deviceId;
    QByteArray secretHash;
    qint64 atMs = 0;
  };
  quint64 enqueue(Change change);
  void run();
  bool writeBatch(Database& db, std::deque<Change>& batch, QString* error);
  bool sweepOnce(Database& db, QString* error, bool* more);
  void reserveNow(Database& db, int count);
  void reportHealth(bool ok, const QString& error, int waiting);

  const DatabaseLocation location_;
  const Settings settings_;
  const Reports reports_;
  const std::function<qint64()> now_;
  const std::function<QString()> randomId_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Change> queue_;
  quint64 nextNumber_ = 1;
  int reserveWanted_ = 0;
  bool retryRequested_ = false;
  bool stopping_ = false;
  QSet<QString> unissued_;  // reservations not handed out yet
  int unwrittenAtStop_ = 0;
  bool healthy_ = true;    // the writer thread's
  int sweptThisRound_ = 0;  // the writer thread's
  std::thread thread_;
};

}  // namespace korventa::server::devices
