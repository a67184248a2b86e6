#pragma once
// The supporters' logins: a random token per login, given to the browser in a cookie. Only the token's
// SHA-256 is kept, so what the server holds cannot be replayed. A login ends when it was not used for the
// idle timeout, when its absolute lifetime is over, at logout, or when the account's credentials change.

#include "server/MonotonicClock.h"

#include <QHash>
#include <QString>

#include <chrono>
#include <optional>

namespace korventa::server {

struct LoginSession {
  QString login;
  int credentialsEpoch = 0;  // the account's at login time
  qint64 createdMs = 0;      // monotonic
  qint64 lastUsedMs = 0;
};

class LoginSessions {
 public:
  LoginSessions(std::chrono::milliseconds idleTimeout, std::chrono::milliseconds lifetime,
                MonotonicClock clock = systemMonotonicClock());
  virtual ~LoginSessions() = default;

  // A new login; returns the token for the cookie.
  virtual QString create(const QString& login, int credentialsEpoch);
  // The login `token` belongs to while it lasts; `touch` counts this as use (restarts the idle time).
  virtual std::optional<LoginSession> find(const QString& token, bool touch);
  // Milliseconds until `token`'s login ends unless it is used; 0 when it has ended.
  virtual qint64 remainingMs(const QString& token) const;
  virtual void remove(const QString& token);
  virtual int count() const { return static_cast<int>(sessions_.size()); }

  qint64 idleTimeoutMs() const { return idleMs_; }

 protected:
  static constexpr int kTokenBytes = 32;
  static QString hashOf(const QString& token);
  qint64 lifetimeMs() const { return lifetimeMs_; }

 private:
  qint64 endOf(const LoginSession& s) const;
  void dropEnded(qint64 now);

  qint64 idleMs_;
  qint64 lifetimeMs_;
  MonotonicClock clock_;
  QHash<QString, LoginSession> sessions_;  // by the token's hash
};

}  // namespace korventa::server
