#pragma once
// The server's audit log: takes the signalling core's events on the main thread and writes them on a
// thread of its own, with a database connection of its own, so that a slow disk or a remote database
// never holds up the event loop. Events are written in the order they were recorded, as many as are
// waiting in one transaction. A write that fails is logged and tried again a second later; events wait
// in memory meanwhile, up to maxWaiting (further ones are counted, logged and lost).

#include "server/audit/AuditEvent.h"

#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korventa::server {

class Database;

class AuditLog {
 public:
  // Opens one more connection to the server's database; called on the writer's thread.
  using OpenConnection = std::function<std::unique_ptr<Database>(QString* error)>;

  static constexpr std::size_t maxWaiting = 100'000;

  explicit AuditLog(OpenConnection open);
  // Writes what is still waiting, then stops.
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Prepares the table (on this thread) and starts the writer. False with `error` on failure.
  bool start(QString* error);

  // Any thread. Returns at once.
  void record(const AuditEvent& event);
  // Waits until every event recorded before the call is written (or the log is stopping). For shutdown
  // and tests.
  void flush();
  // Events lost because too many were waiting.
  std::size_t lost() const;

 private:
  void run();

  OpenConnection open_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::vector<AuditEvent> waiting_;  // taken whole by the writer, so record() never waits for a copy
  std::size_t inFlight_ = 0;
  std::size_t lost_ = 0;
  bool stopping_ = false;
  bool running_ = false;  // the writer runs
  std::thread writer_;
};

}  // namespace korventa::server
