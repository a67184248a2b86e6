#pragma once
// The supporters' logins in the shared PostgreSQL database, so that a login made on one node holds on
// every other (the console's HTTP login and its WebSocket may reach different nodes behind a load
// balancer). As in memory, only each token's SHA-256 is kept; times come from the database's clock, so
// that the nodes' clocks need not agree.

#include "server/accounts/LoginSessions.h"
#include "server/store/Database.h"

#include <memory>

namespace korventa::server {

class SharedLoginSessions : public LoginSessions {
 public:
  // Brings its table up to date; empty with `error` when that fails.
  static std::unique_ptr<SharedLoginSessions> open(Database& db, std::chrono::milliseconds idleTimeout,
                                                   std::chrono::milliseconds lifetime, QString* error);

  QString create(const QString& login, int credentialsEpoch) override;
  std::optional<LoginSession> find(const QString& token, bool touch) override;
  qint64 remainingMs(const QString& token) const override;
  void remove(const QString& token) override;
  int count() const override;

 private:
  SharedLoginSessions(Database& db, std::chrono::milliseconds idleTimeout, std::chrono::milliseconds lifetime);
  Database& db_;
};

}  // namespace korventa::server
