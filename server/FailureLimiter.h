#pragma once
// Counts failed attempts per key (a device ID, a client address) and locks a key out for a while once
// it has failed too often within a window.

#include "server/MonotonicClock.h"

#include <QHash>
#include <QList>
#include <QString>

#include <chrono>

namespace korventa::server {

class FailureLimiter {
 public:
  FailureLimiter(int maxFailures, std::chrono::milliseconds window, std::chrono::milliseconds lockout,
                 MonotonicClock clock = systemMonotonicClock());

  // Milliseconds until `key` may try again; 0 when it is not locked.
  qint64 lockedForMs(const QString& key) const;
  bool isLocked(const QString& key) const { return lockedForMs(key) > 0; }

  // Records one failure; the key is locked when this is the maxFailures-th within the window.
  void recordFailure(const QString& key);

  // The failures of `key` still inside the window (a lock clears them), and when the latest was (0: none).
  int recentFailures(const QString& key) const;
  qint64 lastFailureAt(const QString& key) const;

  int trackedKeys() const { return static_cast<int>(entries_.size()); }

 private:
  struct Entry {
    QList<qint64> failures;  // times of the failures still inside the window
    qint64 lockedUntil = 0;
  };
  void prune(qint64 now);

  int maxFailures_;
  qint64 windowMs_;
  qint64 lockoutMs_;
  MonotonicClock clock_;
  QHash<QString, Entry> entries_;
};

}  // namespace korventa::server
