/*
 * Works out how long an address must wait before it tries a login again, from failure counts held
 * in memory. recordFailure feeds three tables; delayMs only reads them and returns the longest of
 * the waits, not their sum. Nothing here sleeps or refuses: the caller has to ask delayMs first
 * and report the outcome afterwards. All times come from one monotonic clock.
 */
#include "server/accounts/LoginLimiter.h"

#include "server/DoublingDelay.h"

#include <algorithm>

namespace korventa::server {
namespace {

// The separator keeps "ab" with "c" apart from "a" with "bc".
QString pairKey(const QString& login, const QString& address) { return login + QLatin1Char('\n') + address; }

}  // namespace

LoginLimiter::LoginLimiter(LoginLimits limits, MonotonicClock clock) : limits_(limits), clock_(std::move(clock)) {}

// With free = 3 the third failure passes 1 to the doubling, the fourth 2, and so on up to maxMs.
qint64 LoginLimiter::growingDelay(int failures, int free, qint64 maxMs) {
  // A second once the free failures are used up, then doubling.
  return doublingDelayMs(failures - free + 1, 1000, maxMs);
}

qint64 LoginLimiter::remaining(const QHash<QString, Count>& counts, const QString& key, int free, qint64 maxMs,
                               qint64 now) const {
  const auto it = counts.constFind(key);
  if (it == counts.constEnd() || now - it->lastMs >= limits_.forgetAfterMs) return 0;
  // Time already waited counts: a delay of 4000 ms with the last failure 1500 ms ago leaves 2500.
  return std::max<qint64>(0, it->lastMs + growingDelay(it->failures, free, maxMs) - now);
}

// Stale addresses stay in the table until prune() runs, so they have to be filtered out here.
int LoginLimiter::failingAddresses(const AccountFailures& account, qint64 now) const {
  return static_cast<int>(std::count_if(account.addresses.cbegin(), account.addresses.cend(),
                                        [&](qint64 last) { return now - last < limits_.forgetAfterMs; }));
}

qint64 LoginLimiter::delayMs(const QString& login, const QString& address) const {
  const qint64 now = clock_();
  qint64 delay = std::max(remaining(perPair_, pairKey(login, address), limits_.freeFailuresPerAccountAddress,
                                    limits_.maxDelayPerAccountAddressMs, now),
                          remaining(perAddress_, address, limits_.freeFailuresPerAddress, limits_.maxDelayPerAddressMs,
                                    now));
  const auto account = perAccount_.constFind(login);
  if (account != perAccount_.constEnd() && !account->knownGood.contains(address)) {
    // The spread delay runs from the latest failure at any address, so each new failure elsewhere
    // restarts it.
    qint64 newest = 0;
    for (const qint64 last : account->addresses) newest = std::max(newest, last);
    const qint64 spread = growingDelay(failingAddresses(*account, now), limits_.freeFailingAddressesPerAccount,
                                       limits_.maxDelayPerAccountMs);
    if (spread > 0) delay = std::max(delay, std::max<qint64>(0, newest + spread - now));
  }
  return delay;
}

void LoginLimiter::bump(QHash<QString, Count>& counts, const QString& key, qint64 now) {
  Count& count = counts[key];
  // A new key starts at zero failures; an old one starts again once its last failure is forgotten.
  if (now - count.lastMs >= limits_.forgetAfterMs) count.failures = 0;
  ++count.failures;
  count.lastMs = now;
}

void LoginLimiter::recordFailure(const QString& login, const QString& address) {
  const qint64 now = clock_();
  // Pruning comes before counting, because it may clear both tables and would take this failure
  // with them.
  prune(now);
  bump(perPair_, pairKey(login, address), now);
  bump(perAddress_, address, now);
  perAccount_[login].addresses.insert(address, now);
}

void LoginLimiter::recordSuccess(const QString& login, const QString& address) {
  // Only the pair is forgiven. The address keeps its count, so one good login does not wipe out
  // its failures on other accounts.
  perPair_.remove(pairKey(login, address));
  AccountFailures& account = perAccount_[login];
  // Bounds the set at 64 by emptying it; the address that just logged in is then the only known
  // one.
  if (account.knownGood.size() >= 64) account.knownGood.clear();
  account.knownGood.insert(address);
}

void LoginLimiter::prune(qint64 now) {
  const int tracked = static_cast<int>(perPair_.size() + perAddress_.size());
  if (tracked < limits_.maxTrackedKeys) return;
  auto stale = [&](const Count& c) { return now - c.lastMs >= limits_.forgetAfterMs; };
  perPair_.removeIf([&](auto it) { return stale(it.value()); });
  perAddress_.removeIf([&](auto it) { return stale(it.value()); });
  for (auto& account : perAccount_) {
    account.addresses.removeIf([&](auto it) { return now - it.value() >= limits_.forgetAfterMs; });
  }
  // An account with known good addresses stays, even when it has no recent failures.
  perAccount_.removeIf([](auto it) { return it.value().addresses.isEmpty() && it.value().knownGood.isEmpty(); });
  // Still full of fresh counts (a flood of addresses): start over rather than grow without bound.
  if (perPair_.size() + perAddress_.size() >= static_cast<qsizetype>(limits_.maxTrackedKeys)) {
    perPair_.clear();
    perAddress_.clear();
  }
}

}  // namespace korventa::server
