/*
 * Keeps logins in this process's memory, keyed by the hash of their token. create hands out the
 * token, which is not stored, so later calls hash what they are given and look that up. An ended
 * login is dropped when find meets it or at the next create, so count() may include some that are
 * over.
 */
#include "server/accounts/LoginSessions.h"

#include "server/Secrets.h"

#include <QCryptographicHash>

#include <algorithm>

namespace korventa::server {
LoginSessions::LoginSessions(std::chrono::milliseconds idleTimeout, std::chrono::milliseconds lifetime,
                             MonotonicClock clock)
    : idleMs_(idleTimeout.count()), lifetimeMs_(lifetime.count()), clock_(std::move(clock)) {}

QString LoginSessions::hashOf(const QString& token) {
  return QString::fromLatin1(QCryptographicHash::hash(token.toLatin1(), QCryptographicHash::Sha256).toHex());
}

qint64 LoginSessions::endOf(const LoginSession& s) const {
  // Use moves only the first limit: with 30 min idle and 12 h lifetime, a login used at 11 h 50
  // min still ends at 12 h.
  return std::min(s.lastUsedMs + idleMs_, s.createdMs + lifetimeMs_);
}

void LoginSessions::dropEnded(qint64 now) {
  sessions_.removeIf([&](auto it) { return endOf(it.value()) <= now; });
}

QString LoginSessions::create(const QString& login, int credentialsEpoch) {
  const qint64 now = clock_();
  dropEnded(now);
  const QString token = randomToken(kTokenBytes);
  sessions_.insert(hashOf(token), LoginSession{login, credentialsEpoch, now, now});
  return token;
}

std::optional<LoginSession> LoginSessions::find(const QString& token, bool touch) {
  // A token has two characters per byte, 64 in all; other lengths are turned away before any
  // hashing.
  if (token.size() != kTokenBytes * 2) return std::nullopt;
  const qint64 now = clock_();
  const auto it = sessions_.find(hashOf(token));
  if (it == sessions_.end()) return std::nullopt;
  if (endOf(*it) <= now) {
    sessions_.erase(it);
    return std::nullopt;
  }
  // The copy returned below already carries the new time.
  if (touch) it->lastUsedMs = now;
  return *it;
}

qint64 LoginSessions::remainingMs(const QString& token) const {
  const auto it = sessions_.constFind(hashOf(token));
  if (it == sessions_.constEnd()) return 0;
  return std::max<qint64>(0, endOf(*it) - clock_());
}

void LoginSessions::remove(const QString& token) { sessions_.remove(hashOf(token)); }

}  // namespace korventa::server
