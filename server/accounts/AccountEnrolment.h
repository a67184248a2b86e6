#pragma once
// Making an account and giving it new credentials: the password hashed, a fresh second-factor secret
// sealed. The secret is returned once, for the enrolment URI; it is never kept anywhere in the clear.

#include <QByteArray>
#include <QString>

#include <optional>

namespace korventa::server {

class AccountStore;
class SecretSealer;

inline constexpr int kMinPasswordLength = 10;

struct NewAccount {
  QString login;
  QString displayName;
  QString organisation;
};

// The second factor's secret of the new account; empty with `error` set when a field is not valid, the
// password is shorter than kMinPasswordLength characters, or the login exists.
std::optional<QByteArray> enrolAccount(AccountStore& store, const SecretSealer& sealer, const NewAccount& account,
                                       const QByteArray& password, qint64 nowMs, QString* error);

// New password and second factor for an existing account; ends its logins.
std::optional<QByteArray> resetAccount(AccountStore& store, const SecretSealer& sealer, const QString& login,
                                       const QByteArray& password, QString* error);

// A password of `length` characters from the cryptographic random source, without look-alikes (0/O, 1/l/I).
QString randomPassword(int length = 20);

}  // namespace korventa::server
