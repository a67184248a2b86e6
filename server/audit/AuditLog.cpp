/*
 * Hands audit events from any thread to one writer thread through waiting_, which mutex_ guards.
 * record() appends and wakes the writer; run() takes the whole list, writes it with the lock
 * released and puts it back if the write fails. flush() sleeps until nothing is waiting or in
 * flight, and the destructor sets stopping_ and joins the writer.
 */
#include "server/audit/AuditLog.h"

#include "server/audit/AuditTable.h"
#include "server/store/Database.h"

#include <QLoggingCategory>

#include <chrono>
#include <vector>

namespace korventa::server {

Q_LOGGING_CATEGORY(lcAudit, "korventa.server.audit")

AuditLog::AuditLog(OpenConnection open) : open_(std::move(open)) {}

AuditLog::~AuditLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

bool AuditLog::start(QString* error) {
  std::unique_ptr<Database> db = open_(error);
  if (!db) return false;
  const MigrationResult migrated = prepareAuditTable(db->connection());
  if (!migrated.ok) {
    *error = migrated.error;
    return false;
  }
  // Closed here because a Qt SQL connection may be used only on the thread that opened it; run()
  // opens its own.
  db.reset();
  // Set before the thread exists, so that the writer's own running_ = false comes later.
  running_ = true;
  writer_ = std::thread([this] { run(); });
  return true;
}

void AuditLog::record(const AuditEvent& event) {
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= maxWaiting) {
      // Logs the 1st, 1001st and 2001st loss and so on, so that a long outage does not flood the
      // log.
      if (lost_++ % 1000 == 0) {
        qCWarning(lcAudit, "audit log: %zu events waiting to be written, %zu lost so far", waiting_.size(), lost_);
      }
      return;
    }
    waiting_.push_back(event);
  }
  wake_.notify_one();
}

void AuditLog::flush() {
  std::unique_lock lock(mutex_);
  written_.wait(lock, [this] { return (waiting_.empty() && inFlight_ == 0) || !running_; });
}

std::size_t AuditLog::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

void AuditLog::run() {
  QString error;
  std::unique_ptr<Database> db = open_(&error);
  if (!db) qCWarning(lcAudit, "audit log: cannot open the database: %s", qPrintable(error));
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) break;  // stopping, everything written
    std::vector<AuditEvent> batch;
    batch.swap(waiting_);
    inFlight_ = batch.size();
    lock.unlock();
    bool ok = false;
    if (!db) db = open_(&error);
    if (db) ok = appendAuditEvents(db->connection(), batch, &error);
    if (!ok) db.reset();  // a broken connection is opened anew for the next try, outside the lock
    lock.lock();
    inFlight_ = 0;
    if (!ok) {
      qCWarning(lcAudit, "audit log: %zu events not written yet: %s", batch.size(), qPrintable(error));
      // The failed batch goes back in front of what arrived meanwhile, which keeps the recorded
      // order.
      batch.insert(batch.end(), std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
      waiting_ = std::move(batch);
      if (stopping_) {
        qCWarning(lcAudit, "audit log: stopping with %zu events unwritten", waiting_.size());
        break;
      }
      // New events do not cut this pause short, only stopping does; the loop then tries once more
      // before it gives up.
      wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
      continue;
    }
    written_.notify_all();
  }
  waiting_.clear();
  running_ = false;
  written_.notify_all();
  lock.unlock();
  db.reset();
}

}  // namespace korventa::server
