/*
 * Records each wrong code in three failure limiters under the same key: recent_ supplies the count
 * and time for the growing wait, fast_ and slow_ the two locks.
 */
#include "server/GuessLimiter.h"

#include "server/DoublingDelay.h"

#include <algorithm>
#include <limits>

namespace korventa::server {

GuessLimiter::GuessLimiter(const GuessLimits& limits, MonotonicClock clock)
    : limits_(limits),
      clock_(clock),
      recent_(std::numeric_limits<int>::max(), limits.delayWindow, std::chrono::milliseconds(0), clock),
      fast_(limits.maxFailures, limits.window, limits.lockout, clock),
      slow_(limits.maxSlowFailures, limits.slowWindow, limits.slowLockout, clock) {}

qint64 GuessLimiter::delayAfter(int failures) const {
  return doublingDelayMs(failures - limits_.freeFailures, limits_.firstDelay.count(), limits_.maxDelay.count());
}

qint64 GuessLimiter::waitMs(const QString& key) const {
  // With the default limits the fourth failure gives 1 s, the fifth 2 s, and the tenth 60 s
  // instead of 64.
  const qint64 waitUntil = recent_.lastFailureAt(key) + delayAfter(recent_.recentFailures(key));
  const qint64 delay = std::max<qint64>(0, waitUntil - clock_());
  return std::max({delay, fast_.lockedForMs(key), slow_.lockedForMs(key)});
}

bool GuessLimiter::recordFailure(const QString& key) {
  // Read before recording, so that only the failure that starts a lock returns true.
  const bool wasLocked = fast_.isLocked(key) || slow_.isLocked(key);
  recent_.recordFailure(key);
  fast_.recordFailure(key);
  slow_.recordFailure(key);
  return !wasLocked && (fast_.isLocked(key) || slow_.isLocked(key));
}

}  // namespace korventa::server
