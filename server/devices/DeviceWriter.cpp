/*
 * Does the device store's writes on one background thread; callers just queue a change and go on.
 * run() is that thread's loop: it serves requests for reserved IDs first, then writes a batch of
 * changes in one transaction, and sweeps when no batch is waiting. Results go back through the
 * report callbacks. mutex_ guards what both sides touch (the queue, the request flags, the
 * unissued IDs), while the connection, the current batch and the health state belong to the thread
 * alone.
 */
#include "server/devices/DeviceWriter.h"

#include "server/ServerLog.h"
#include "server/devices/DeviceTables.h"
#include "server/store/Database.h"

#include <QSqlError>

namespace korventa::server::devices {
namespace {

using Clock = std::chrono::steady_clock;

// A reservation is handed out within an hour (see SqlDeviceStore) or not at all; one a day old was left
// by a server that stopped without releasing it.
constexpr qint64 kStaleReservationMs = 24LL * 3600 * 1000;

}  // namespace

DeviceWriter::DeviceWriter(DatabaseLocation location, Settings settings, Reports reports,
                           std::function<qint64()> nowMs, std::function<QString()> randomId,
                           const QStringList& reservedBefore)
    : location_(std::move(location)),
      settings_(settings),
      reports_(std::move(reports)),
      now_(std::move(nowMs)),
      randomId_(std::move(randomId)),
      unissued_(reservedBefore.begin(), reservedBefore.end()) {
  // Started in the body, when the members the loop reads have their values.
  thread_ = std::thread([this] { run(); });
}

DeviceWriter::~DeviceWriter() { stop(); }

// The number is given under the same lock as the place in the queue, so queue order is number
// order, and a batch stored up to its last change means that every lower number is stored too.
quint64 DeviceWriter::enqueue(Change change) {
  std::lock_guard lock(mutex_);
  change.number = nextNumber_++;
  queue_.push_back(std::move(change));
  wake_.notify_one();
  return queue_.back().number;
}

void DeviceWriter::adoptReservation(const QString& deviceId) {
  std::lock_guard lock(mutex_);
  unissued_.insert(deviceId);
}

// The ID leaves unissued_ before its change is queued, so that stop() does not release an ID
// already given out. The lock ends before enqueue(), which takes the same non-recursive mutex.
quint64 DeviceWriter::issue(const QString& deviceId, const QByteArray& secretHash, qint64 atMs) {
  {
    std::lock_guard lock(mutex_);
    unissued_.remove(deviceId);
  }
  return enqueue(Change{Change::Kind::issue, 0, deviceId, secretHash, atMs});
}

quint64 DeviceWriter::seen(const QString& deviceId, const QByteArray& secretHash, qint64 atMs) {
  return enqueue(Change{Change::Kind::seen, 0, deviceId, secretHash, atMs});
}

// Requests add up until the thread takes them: 20 and then 30 before it wakes are served as one of
// 50.
void DeviceWriter::reserve(int count) {
  std::lock_guard lock(mutex_);
  reserveWanted_ += count;
  wake_.notify_one();
}

void DeviceWriter::retryNow() {
  std::lock_guard lock(mutex_);
  retryRequested_ = true;
  wake_.notify_one();
}

// A second call finds the thread joined and returns the same count. The lock must be let go before
// join(), since the loop needs it to see stopping_.
int DeviceWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return unwrittenAtStop_;
    stopping_ = true;
    wake_.notify_one();
  }
  thread_.join();
  return unwrittenAtStop_;
}

// Reports only a change of state. healthy_ starts as true, so a first success is silent and a
// first failure is not.
void DeviceWriter::reportHealth(bool ok, const QString& error, int waiting) {
  if (ok == healthy_) return;
  healthy_ = ok;
  if (reports_.health) reports_.health(ok, error, waiting);
}

// All or nothing: a failure leaves `batch` as it was, for the caller to try again. `batch` must
// not be empty, as the number of its last change is what gets reported.
bool DeviceWriter::writeBatch(Database& db, std::deque<Change>& batch, QString* error) {
  QSqlDatabase& sql = db.connection();
  if (!sql.transaction()) {
    *error = sql.lastError().text().trimmed();
    return false;
  }
  QStringList taken;
  for (const Change& change : batch) {
    bool ok = true;
    switch (change.kind) {
      case Change::Kind::issue: {
        bool lost = false;
        ok = devices::issue(sql, change.deviceId, change.secretHash, change.atMs, &lost, error);
        // A lost reservation does not fail the batch: another try could not bring the row back and
        // would hold up the changes behind it.
        if (ok && lost) taken.append(change.deviceId);
        break;
      }
      case Change::Kind::seen:
        ok = markSeen(sql, change.deviceId, change.secretHash, change.atMs, error);
        break;
    }
    if (!ok) {
      sql.rollback();
      return false;
    }
  }
  if (!sql.commit()) {
    *error = sql.lastError().text().trimmed();
    sql.rollback();
    return false;
  }
  // Logged only after the commit, or each retry of a rolled-back batch would repeat the warning.
  for (const QString& id : taken) {
    qCWarning(lcServer, "the device ID %s was handed out, but its reservation had gone from the store", qPrintable(id));
  }
  if (reports_.written) reports_.written(batch.back().number);
  return true;
}

void DeviceWriter::reserveNow(Database& db, int count) {
  // Before the queued changes and in a statement of its own, so that new IDs come in time.
  QString error;
  QSqlDatabase& sql = db.connection();
  const bool inTransaction = sql.transaction();  // one commit for all
  QStringList got = devices::reserve(sql, count, randomId_, now_(), &error);
  // Without the commit the rows are not in the table, so none of these IDs may be handed out.
  if (inTransaction && !sql.commit()) {
    if (error.isEmpty()) error = sql.lastError().text().trimmed();
    sql.rollback();
    got.clear();
  }
  {
    // Noted before the report goes out: the owner may issue an ID as soon as it hears of it, and
    // issue() must find it here to take it out.
    std::lock_guard lock(mutex_);
    for (const QString& id : got) unissued_.insert(id);
  }
  if (!error.isEmpty()) qCWarning(lcServer, "cannot reserve device IDs: %s", qPrintable(error));
  if (reports_.reserved) reports_.reserved(got, now_());  // also when none: the owner may ask again
}

// A full batch of either kind means that there may be more to remove. With a sweepBatch of 500 and
// 1200 expired devices, three calls remove 500, 500 and 200, and the last reports 1200 in one go.
bool DeviceWriter::sweepOnce(Database& db, QString* error, bool* more) {
  const qint64 now = now_();
  const qint64 seenBefore = settings_.expiryMs > 0 ? now - settings_.expiryMs : 0;
  const std::optional<Expired> removed =
      expire(db.connection(), seenBefore, now - kStaleReservationMs, settings_.sweepBatch, error);
  if (!removed) return false;
  *more = removed->devices >= settings_.sweepBatch || removed->reservations >= settings_.sweepBatch;
  sweptThisRound_ += removed->devices;
  if (!*more && sweptThisRound_ > 0 && reports_.expired) reports_.expired(std::exchange(sweptThisRound_, 0));
  return true;
}

void DeviceWriter::run() {
  std::unique_ptr<Database> db;
  std::deque<Change> batch;  // taken from the queue, not yet written
  Clock::time_point retryAt = Clock::now();
  Clock::time_point nextSweep = Clock::now();
  bool sweepMore = false;
  bool stopping = false;
  int reserveCount = 0;

  // One try at a database job: writing `changes`, or a single sweep step when it is null. The
  // batch is cleared only on success, so a failed one is kept for the next try.
  const auto attempt = [&](std::deque<Change>* changes) {
    QString error;
    if (!db) db = Database::open(location_, &error);
    bool ok = db && (!changes || writeBatch(*db, *changes, &error));
    if (ok && !changes) {
      bool more = false;
      ok = sweepOnce(*db, &error, &more);
      sweepMore = ok && more;
    }
    if (ok) {
      if (changes) changes->clear();
      reportHealth(true, {}, 0);
      return true;
    }
    db.reset();  // a new connection for the next try: the old one may be broken
    retryAt = Clock::now() + settings_.retryAfter;
    // The lock is for queue_.size(). The health report is called while it is held, so it must not
    // call back into this writer.
    std::lock_guard lock(mutex_);
    reportHealth(false, error, static_cast<int>(batch.size() + queue_.size()));
    return false;
  };

  for (;;) {
    {
      std::unique_lock lock(mutex_);
      const Clock::time_point until = batch.empty() ? nextSweep : std::min(nextSweep, retryAt);
      wake_.wait_until(lock, until, [&] {
        return stopping_ || retryRequested_ || sweepMore || reserveWanted_ > 0 ||
               (batch.empty() && !queue_.empty());
      });
      reserveCount = std::exchange(reserveWanted_, 0);
      stopping = stopping_;
      if (std::exchange(retryRequested_, false)) retryAt = Clock::now();
      // Also fills up a batch left from a failed try, in queue order: with a maxBatch of 500, 300
      // left over and 400 queued make a batch of 500 and leave 200. When stopping the limit is
      // lifted, as one try remains for everything.
      while (!queue_.empty() && (stopping || static_cast<int>(batch.size()) < settings_.maxBatch)) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    // No new IDs when stopping: they would only have to be released again.
    if (reserveCount > 0 && !stopping) {
      QString error;
      if (!db) db = Database::open(location_, &error);
      if (db) reserveNow(*db, reserveCount);
      else if (reports_.reserved) reports_.reserved({}, now_());
    }
    const Clock::time_point now = Clock::now();
    if (!batch.empty() && (stopping || now >= retryAt)) attempt(&batch);
    if (stopping) break;
    if (batch.empty() && (sweepMore || now >= nextSweep)) {
      // While a sweep has more to do, sweepMore starts the next step at once and nextSweep stays
      // as it is. A finished sweep waits for sweepEvery, a failed one for retryAt.
      if (attempt(nullptr) && !sweepMore) nextSweep = Clock::now() + settings_.sweepEvery;
      else if (!sweepMore) nextSweep = retryAt;
    }
  }

  // Every change is written (issue() took its ID out) or none could be: then the reservations stay
  // for the sweep, as after a crash.
  const QStringList unused(unissued_.begin(), unissued_.end());  // issue() no longer runs: stopping
  QString error;
  if (batch.empty() && !unused.isEmpty() && !db) db = Database::open(location_, &error);
  if (batch.empty() && db && !unused.isEmpty() && !release(db->connection(), unused, now_() - kStaleReservationMs, &error)) {
    qCWarning(lcServer, "cannot release %lld reserved device IDs: %s", static_cast<long long>(unused.size()),
              qPrintable(error));
  }
  unwrittenAtStop_ = static_cast<int>(batch.size());
}

}  // namespace korventa::server::devices
