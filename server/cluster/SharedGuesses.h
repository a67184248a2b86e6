#pragma once
// Wrong security codes counted in the cluster's PostgreSQL, so that every node sees the same waits and
// lockouts of a source at once, a node started later included. One row per source as the in-memory
// limiter keys them (a scope, "address" or "account", and the address or account), with the times of
// its recent failures and its locks; the code itself is never written.
//
// A guess is spent before the code is compared: one INSERT … ON CONFLICT DO UPDATE … RETURNING that
// counts the failure only when the source may try now, so two nodes can never both spend a source's
// last free guess. A guess that turns out right is given back (refund) unless another guess of the
// same source came in between. The counting follows GuessLimiter: free failures, a doubling wait, and
// a fast and a slow lockout, each over its own sliding window; times are the database's clock.

#include "server/GuessLimiter.h"
#include "server/cluster/PreparedStatement.h"
#include "server/store/Database.h"

#include <QString>
#include <QTimer>

#include <memory>

namespace korventa::server {

class SharedGuesses {
 public:
  // Brings its table up to date on `db` (PostgreSQL); empty with `error` when that fails.
  static std::unique_ptr<SharedGuesses> open(std::unique_ptr<Database> db, QString* error);

  struct Spent {
    bool answered = false;  // false: the database did not answer (the caller falls back to its own counts)
    qint64 waitMs = 0;      // > 0: the source must wait this long; nothing was spent
    bool lockedNow = false; // this guess, if wrong, locked the source
    QString token;          // names the spent guess, for refund()
  };
  Spent spend(const QString& scope, const QString& source, const GuessLimits& limits);
  // The guess named by `token` was right after all: the source's counts are as before it.
  void refund(const QString& scope, const QString& source, const QString& token);

  // Removes the rows that no window or lock needs any more (also every minute by itself).
  void expire(const GuessLimits& longest);
  void expireEvery(std::chrono::milliseconds interval, const GuessLimits& longest);

 private:
  explicit SharedGuesses(std::unique_ptr<Database> db);
  qint64 waitOf(const QString& scope, const QString& source, const GuessLimits& limits);

  std::unique_ptr<Database> db_;
  PreparedStatement spend_;
  PreparedStatement wait_;
  PreparedStatement refund_;
  QTimer expiry_;
};

}  // namespace korventa::server
