/*
 * Keeps, per key, the times of its recent failures and the end of its lock. Entries change only
 * through recordFailure, which drops expired times, adds the new one and turns a full list into a
 * lock; the queries read an entry against the clock and create none for an unknown key.
 */
#include "server/FailureLimiter.h"

#include <algorithm>

namespace korventa::server {
namespace {
// Above this many tracked keys, stale entries are swept on the next failure so that a stream of
// made-up keys cannot grow the table without bound.
constexpr int kSweepThreshold = 4096;
}  // namespace

FailureLimiter::FailureLimiter(int maxFailures, std::chrono::milliseconds window,
                               std::chrono::milliseconds lockout, MonotonicClock clock)
    : maxFailures_(std::max(1, maxFailures)),
      windowMs_(window.count()),
      lockoutMs_(lockout.count()),
      clock_(std::move(clock)) {}

qint64 FailureLimiter::lockedForMs(const QString& key) const {
  const auto it = entries_.constFind(key);
  if (it == entries_.constEnd()) return 0;
  const qint64 left = it->lockedUntil - clock_();
  return left > 0 ? left : 0;
}

int FailureLimiter::recentFailures(const QString& key) const {
  const auto it = entries_.constFind(key);
  if (it == entries_.constEnd()) return 0;
  const qint64 now = clock_();
  // Counted rather than taken from the size, because expired times stay in the list until the
  // key's next failure.
  return static_cast<int>(std::count_if(it->failures.cbegin(), it->failures.cend(),
                                        [&](qint64 at) { return now - at < windowMs_; }));
}

qint64 FailureLimiter::lastFailureAt(const QString& key) const {
  const auto it = entries_.constFind(key);
  return it == entries_.constEnd() || it->failures.isEmpty() ? 0 : it->failures.last();
}

void FailureLimiter::recordFailure(const QString& key) {
  const qint64 now = clock_();
  // Swept before the reference below is taken, since erasing could invalidate it.
  if (entries_.size() > kSweepThreshold) prune(now);
  Entry& e = entries_[key];
  while (!e.failures.isEmpty() && now - e.failures.first() >= windowMs_) e.failures.removeFirst();
  e.failures.append(now);
  // With a limit of 10, the tenth failure locks the key and empties the list, so counting starts
  // again from zero.
  if (e.failures.size() >= maxFailures_) {
    e.lockedUntil = std::max(e.lockedUntil, now + lockoutMs_);
    e.failures.clear();
  }
}

void FailureLimiter::prune(qint64 now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool locked = it->lockedUntil > now;
    const bool recent = !it->failures.isEmpty() && now - it->failures.last() < windowMs_;
    it = (locked || recent) ? std::next(it) : entries_.erase(it);
  }
}

}  // namespace korventa::server
