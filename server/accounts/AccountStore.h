#pragma once
// The accounts table (component "accounts" in the server's database).

#include "server/accounts/Account.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace korventa::server {

class Database;

class AccountStore {
 public:
  // Brings the table up to date. Empty with `error` set when that fails.
  static std::unique_ptr<AccountStore> open(Database& database, QString* error);

  // False with `error` when the login exists already or the database refuses.
  bool add(const Account& account, QString* error);
  std::optional<Account> find(const QString& login) const;
  QList<Account> list() const;
  int count() const;

  // False when there is no such account. Disabling also ends the account's logins.
  bool setDisabled(const QString& login, bool disabled);
  // New password and second factor; ends the account's logins and forgets the last code's step.
  bool resetCredentials(const QString& login, const QString& passwordHash, const QString& sealedTotpSecret);
  // Takes the code of `totpStep` once: false when a code of this step or a later one was taken before
  // (also by another process on the same database). Records the login time on success.
  bool takeTotpStep(const QString& login, qint64 totpStep, qint64 nowMs);
  bool replacePasswordHash(const QString& login, const QString& passwordHash);

 private:
  explicit AccountStore(Database& database) : database_(database) {}
  Database& database_;
};

}  // namespace korventa::server
