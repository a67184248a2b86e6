/*
 * Handles device registrations on top of the SQL store and leaves the writing to a background
 * writer. start() brings the tables up to date, imports the old file, reserves a first supply of
 * IDs and creates the writer last. From then on assignNew() and confirm() queue their changes
 * there, and pending_ holds the secrets among them until they are reported as stored. claim()
 * looks in pending_ before the table, so its answer takes in changes not yet written. The writer's
 * reports come back as queued calls on this object's thread. flush() ends the writer, and with it
 * the taking of new changes.
 */
#include "server/devices/SqlDeviceStore.h"

#include "server/Secrets.h"
#include "server/ServerLog.h"
#include "server/devices/DeviceFile.h"
#include "server/devices/DeviceTables.h"
#include "server/store/Database.h"

#include <QDateTime>
#include <QSqlQuery>

namespace korventa::server {
namespace {

// A reservation not handed out within this time is left to the sweep (it removes those a day old), so
// that no server ever hands out one that a sweep could remove at the same time.
constexpr qint64 kReservationUseMs = 3600LL * 1000;
constexpr qint64 kDayMs = 24LL * 3600 * 1000;
constexpr std::chrono::seconds kReconnectEvery{2};

}  // namespace

SqlDeviceStore::SqlDeviceStore(Database& database, Settings settings)
    : database_(database), settings_(std::move(settings)) {
  // The writer gets copies of both functions and calls them on its own thread, so a replacement
  // must bear calls from two threads.
  if (!settings_.nowMs) settings_.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  if (!settings_.randomId) settings_.randomId = [] { return randomDeviceId(); };
  // Replaces any expiryMs given in the writer's settings. 90 days make 7,776,000,000 ms, more than
  // 32 bits hold; 0 days stay 0, which means no expiry.
  settings_.writer.expiryMs = settings_.expiryDays * kDayMs;
}

// The writer has to end before this object does, because its reports post calls to `this`. After
// an earlier flush() there is nothing left to do here.
SqlDeviceStore::~SqlDeviceStore() {
  if (const int unwritten = flush(); unwritten > 0) {
    qCWarning(lcServer, "%d device changes could not be written to the store before the end", unwritten);
  }
}

std::unique_ptr<SqlDeviceStore> SqlDeviceStore::open(Database& database, Settings settings, QString* error) {
  std::unique_ptr<SqlDeviceStore> store(new SqlDeviceStore(database, std::move(settings)));
  if (!store->start(error)) return nullptr;
  return store;
}

// The order matters: the import and the reservations need the migrated tables, and the writer,
// which sweeps and writes from its own connection, starts only when nothing here can fail any
// more.
bool SqlDeviceStore::start(QString* error) {
  QSqlDatabase& db = database_.connection();
  const MigrationResult migrated = applyMigrations(db, QLatin1String(devices::kComponent), devices::migrations());
  if (!migrated.ok) {
    *error = migrated.error;
    return false;
  }
  const qint64 now = settings_.nowMs();
  if (!settings_.importFile.isEmpty()) {
    const devices::ImportResult imported = devices::importDeviceFile(db, settings_.importFile, now);
    if (!imported.ok) {
      *error = QStringLiteral("the device store cannot be read whole: %1; restore it or move it away").arg(imported.error);
      return false;
    }
    if (!imported.renamedTo.isEmpty()) {
      qCInfo(lcServer, "imported %d devices from %s into the database (the file is kept as %s)", imported.imported,
             qPrintable(settings_.importFile), qPrintable(imported.renamedTo));
    } else if (imported.imported > 0) {
      qCWarning(lcServer, "imported %d devices from %s, but cannot rename it; the next start imports it again",
                imported.imported, qPrintable(settings_.importFile));
    }
  }
  // The end date is stored at the first start and read back at later ones, so a restart does not
  // lengthen the time for legacy claims.
  const std::optional<qint64> legacyEnd =
      devices::setting(db, devices::kLegacyClaimsUntil, now + kLegacyGraceSeconds * 1000, error);
  if (!legacyEnd) return false;
  legacyClaimsUntilMs_ = *legacyEnd;

  // The first supply of IDs before any agent comes; later ones come from the writer.
  const QStringList first = devices::reserve(db, settings_.reservedIds, settings_.randomId, now, error);
  // A supply smaller than asked for is enough to start with; only none at all stops the start.
  if (first.isEmpty() && settings_.reservedIds > 0) {
    if (error->isEmpty()) *error = QStringLiteral("no free device ID could be found");
    return false;
  }
  for (const QString& id : first) reservations_.push_back({id, now});

  devices::DeviceWriter::Reports reports;
  // The writer calls these reports on its thread. The queued connection moves the work to this
  // object's thread, so pending_ and reservations_ need no lock; the values are captured by copy
  // because the call runs later.
  reports.written = [this](quint64 number) {
    QMetaObject::invokeMethod(this, [this, number] { onWritten(number); }, Qt::QueuedConnection);
  };
  reports.reserved = [this](const QStringList& ids, qint64 atMs) {
    QMetaObject::invokeMethod(this, [this, ids, atMs] { takeReserved(ids, atMs); }, Qt::QueuedConnection);
  };
  reports.health = [this](bool ok, const QString& why, int waiting) {
    QMetaObject::invokeMethod(this, [this, ok, why, waiting] { onHealth(ok, why, waiting); }, Qt::QueuedConnection);
  };
  // Runs on the writer's thread, so it takes the number of days by value and touches no member.
  reports.expired = [days = settings_.expiryDays](int removed) {
    qCInfo(lcServer, "removed %d devices not seen for %lld days", removed, static_cast<long long>(days));
  };
  writer_ = std::make_unique<devices::DeviceWriter>(database_.location(), settings_.writer, std::move(reports),
                                                    settings_.nowMs, settings_.randomId, first);
  return true;
}

// False also when the last try was less than two seconds ago. lookUp() and checkWritable() share
// this allowance, and a failed try uses it up too.
bool SqlDeviceStore::reconnect() {
  // Connecting waits for the database server on this thread: not more often than this.
  if (!reconnectAllowed_.hasExpired()) return false;
  reconnectAllowed_.setRemainingTime(kReconnectEvery);
  QString error;
  return database_.reopen(&error);
}

// Tries once more on a fresh connection if the first query fails. An empty result means an unknown
// device only when `failed` is false, so callers must look at `failed` first. Logs when reading
// starts or stops failing, not at each query.
std::optional<devices::StoredDevice> SqlDeviceStore::lookUp(const QString& deviceId, bool* failed) {
  std::optional<devices::StoredDevice> device;
  QString error;
  bool ok = devices::lookUp(database_.connection(), deviceId, &device, &error);
  if (!ok && reconnect()) ok = devices::lookUp(database_.connection(), deviceId, &device, &error);
  if (!ok && !readsFailing_) {
    qCWarning(lcServer, "cannot read the device store: %s; agents are asked to come back later", qPrintable(error));
  } else if (ok && readsFailing_) {
    qCInfo(lcServer, "the device store can be read again");
  }
  readsFailing_ = !ok;
  *failed = !ok;
  return device;
}

DeviceStore::Claim SqlDeviceStore::claim(const QString& deviceId, const std::optional<QString>& secret) {
  QByteArray secretHash;
  // A device just given its ID may come back before the writer has stored it. Its row is then
  // still a reservation, which lookUp() does not find, so the table alone would refuse it.
  const auto pending = pending_.constFind(deviceId);
  if (pending != pending_.constEnd() && pending->known) {
    secretHash = pending->secretHash;
  } else {
    bool failed = false;
    const std::optional<devices::StoredDevice> stored = lookUp(deviceId, &failed);
    if (failed) return Claim::unavailable;
    if (!stored) return Claim::refused;
    secretHash = stored->secretHash;
  }
  // Once a device has a hash, only the matching secret is accepted; the legacy way below is for
  // devices without one.
  if (!secretHash.isEmpty()) {
    return secret && constantTimeEquals(hashSecret(*secret), secretHash) ? Claim::bySecret : Claim::refused;
  }
  // An empty secret counts as none. A device that sends a secret while the store has no hash for
  // it is refused, even during the legacy period.
  const bool withoutSecret = !secret || secret->isEmpty();
  return withoutSecret && settings_.nowMs() < legacyClaimsUntilMs_ ? Claim::legacy : Claim::refused;
}

// Reservations more than an hour old are dropped from the front first: at a time of 10,000,000 ms
// those made before 6,400,000 go. Their rows stay until the writer releases or sweeps them.
// Returns an empty string when no ID can be had, also after flush().
QString SqlDeviceStore::assignNew(const QByteArray& secretHash) {
  if (!writer_) return {};
  const qint64 now = settings_.nowMs();
  while (!reservations_.empty() && reservations_.front().atMs < now - kReservationUseMs) reservations_.pop_front();
  if (reservations_.empty()) {
    // More new devices than the writer kept up with: take one here, on this thread's connection.
    QString error;
    const QStringList got = devices::reserve(database_.connection(), 1, settings_.randomId, now, &error);
    if (got.isEmpty()) {
      qCWarning(lcServer, "cannot reserve a device ID: %s", qPrintable(error.isEmpty() ? QStringLiteral("none free") : error));
      return {};
    }
    ++reservationsHere_;
    // Adopted before issue() is called, because issue() takes the ID out of the writer's unissued
    // set; the other way round it would stay there until stop().
    writer_->adoptReservation(got.first());
    reservations_.push_back({got.first(), now});
  }
  const QString id = reservations_.front().id;
  reservations_.pop_front();
  lastNumber_ = writer_->issue(id, secretHash, now);
  pending_.insert(id, Pending{secretHash, true, lastNumber_});
  topUpReservations();
  return id;
}

void SqlDeviceStore::confirm(const QString& deviceId, const QByteArray& secretHash) {
  if (!writer_) return;
  lastNumber_ = writer_->seen(deviceId, secretHash, settings_.nowMs());
  // The entry must outlive this newer change. If the ID was issued as change 7 and is confirmed as
  // 8, the report for 7 leaves the entry in place and the one for 8 removes it. Without an entry
  // or a new secret none is needed: only the time of the last sighting changes, and claim() does
  // not use it.
  const auto pending = pending_.find(deviceId);
  if (pending != pending_.end()) {
    pending->number = lastNumber_;
    if (!secretHash.isEmpty()) pending->secretHash = secretHash;
  } else if (!secretHash.isEmpty()) {
    pending_.insert(deviceId, Pending{secretHash, true, lastNumber_});
  }
}

// Asks when less than three quarters are left, with one request under way at a time. Of 100
// wanted, 75 left ask for nothing and 74 ask for 26. With 0 wanted it does not ask, and
// assignNew() reserves each ID itself.
void SqlDeviceStore::topUpReservations() {
  const auto wanted = static_cast<size_t>(settings_.reservedIds);
  // Asked early: at a burst of new devices the writer may have a batch to finish first.
  if (topUpAsked_ || !writer_ || reservations_.size() * 4 >= wanted * 3) return;
  topUpAsked_ = true;
  writer_->reserve(static_cast<int>(wanted - reservations_.size()));
}

// The flag is cleared for an empty answer too, so that the next assignNew() can ask again.
void SqlDeviceStore::takeReserved(const QStringList& ids, qint64 atMs) {
  for (const QString& id : ids) reservations_.push_back({id, atMs});
  topUpAsked_ = false;
}

// The maximum matters after flush(), which calls this directly: reports queued earlier may still
// arrive with lower numbers.
void SqlDeviceStore::onWritten(quint64 number) {
  writtenThrough_ = std::max(writtenThrough_, number);
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = it->number <= writtenThrough_ ? pending_.erase(it) : std::next(it);
  }
}

void SqlDeviceStore::onHealth(bool ok, const QString& error, int waiting) {
  if (!ok) {
    qCWarning(lcServer, "cannot write the device store (%s): %s; %d device changes wait in memory until a write succeeds",
              qPrintable(database_.location().describe()), qPrintable(error), waiting);
  } else {
    qCInfo(lcServer, "the device store is written again (%s)", qPrintable(database_.location().describe()));
  }
  writesOk_ = ok;
}

// retryNow() only wakes the writer, and its result arrives later as a queued call, so this call
// still gives false and a later one can give true. The query tests the reading connection, which
// the writer's health says nothing about.
bool SqlDeviceStore::checkWritable() {
  if (!writesOk_ && writer_) writer_->retryNow();
  const auto answers = [this] { return QSqlQuery(database_.connection()).exec(QStringLiteral("SELECT 1")); };
  return writesOk_ && (answers() || (reconnect() && answers()));
}

// The supply is dropped because stop() releases its rows. With everything written, pending_ is
// cleared here without waiting for queued reports; otherwise the entries not yet reported stay, so
// claim() still knows them. A second call returns 0.
int SqlDeviceStore::flush() {
  if (!writer_) return 0;
  reservations_.clear();
  const int unwritten = writer_->stop();
  writer_.reset();
  if (unwritten == 0) onWritten(lastNumber_);
  return unwritten;
}

}  // namespace korventa::server
