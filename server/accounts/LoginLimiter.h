#pragma once
// Slows password and code guessing with delays that grow with each failure, and never locks anyone out.
// Three counts, each forgotten a quarter of an hour after its last failure:
//  - per account and address: a few free failures, then 1 s, 2 s, 4 s … up to 5 min between attempts;
//  - per address, over all accounts: more free failures (an office behind one address), then the same
//    growth up to 15 min;
//  - per account over all addresses: once failures come from many addresses (a spread attack), new
//    addresses wait up to a minute; an address the account logged in from before is not slowed by it.
// So an outsider who fails from one address slows only that address: the supporter who logs in right
// from their own address is never held up by it.

#include "server/MonotonicClock.h"

#include <QHash>
#include <QSet>
#include <QString>

namespace korventa::server {

struct LoginLimits {
  int freeFailuresPerAccountAddress = 3;
  qint64 maxDelayPerAccountAddressMs = 5 * 60'000;
  int freeFailuresPerAddress = 10;
  qint64 maxDelayPerAddressMs = 15 * 60'000;
  int freeFailingAddressesPerAccount = 10;
  qint64 maxDelayPerAccountMs = 60'000;
  qint64 forgetAfterMs = 15 * 60'000;
  int maxTrackedKeys = 100'000;   // beyond it, the oldest counts are dropped
};

class LoginLimiter {
 public:
  explicit LoginLimiter(LoginLimits limits = {}, MonotonicClock clock = systemMonotonicClock());

  // Milliseconds until `address` may try `login` again; 0 when it may now.
  qint64 delayMs(const QString& login, const QString& address) const;
  void recordFailure(const QString& login, const QString& address);
  void recordSuccess(const QString& login, const QString& address);

 private:
  struct Count {
    int failures = 0;
    qint64 lastMs = 0;
  };
  struct AccountFailures {
    QHash<QString, qint64> addresses;  // failing addresses, with the time of their last failure
    QSet<QString> knownGood;           // addresses the account logged in from
  };
  static qint64 growingDelay(int failures, int free, qint64 maxMs);
  qint64 remaining(const QHash<QString, Count>& counts, const QString& key, int free, qint64 maxMs, qint64 now) const;
  int failingAddresses(const AccountFailures& account, qint64 now) const;
  void bump(QHash<QString, Count>& counts, const QString& key, qint64 now);
  void prune(qint64 now);

  LoginLimits limits_;
  MonotonicClock clock_;
  QHash<QString, Count> perPair_;
  QHash<QString, Count> perAddress_;
  QHash<QString, AccountFailures> perAccount_;
};

}  // namespace korventa::server
