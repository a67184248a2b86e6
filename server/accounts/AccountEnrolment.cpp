/*
 * Checks the input, hashes the password, draws a new second-factor secret and writes hash and
 * sealed secret through the AccountStore. The plain secret goes back to the caller only once the
 * store has taken the row, so a failure never yields a secret that no account has. On failure
 * `error` is written without a null check, so callers must pass a valid pointer.
 */
#include "server/accounts/AccountEnrolment.h"

#include "server/accounts/AccountStore.h"
#include "server/accounts/PasswordHash.h"
#include "server/accounts/SecretSealer.h"
#include "server/accounts/Totp.h"

#include <sodium.h>

namespace korventa::server {
namespace {

// The hash of an acceptable password; empty with `error` set when it is too short or cannot be hashed.
std::optional<QString> hashNewPassword(const QByteArray& password, QString* error) {
  // Counts decoded characters rather than bytes: five "é" are 10 bytes in UTF-8 but count as 5, so
  // they are refused.
  if (QString::fromUtf8(password).size() < kMinPasswordLength) {
    *error = QStringLiteral("the password needs at least %1 characters").arg(kMinPasswordLength);
    return std::nullopt;
  }
  std::optional<QString> hash = hashPassword(password);
  if (!hash) *error = QStringLiteral("the password cannot be hashed (not enough memory)");
  return hash;
}

QByteArray freshTotpSecret() {
  QByteArray secret(kTotpSecretBytes, '\0');
  randombytes_buf(secret.data(), static_cast<size_t>(secret.size()));
  return secret;
}

}  // namespace

std::optional<QByteArray> enrolAccount(AccountStore& store, const SecretSealer& sealer, const NewAccount& account,
                                       const QByteArray& password, qint64 nowMs, QString* error) {
  if (!isValidLogin(account.login)) {
    *error = QStringLiteral("a login is 1 to 64 of a-z, 0-9, '.', '_' and '-'");
    return std::nullopt;
  }
  if (!isValidAccountText(account.displayName) || !isValidAccountText(account.organisation)) {
    *error = QStringLiteral("the display name and the organisation need 1 to 100 characters, no control characters");
    return std::nullopt;
  }
  // Hashing is expensive by design, so it waits until the cheap field checks have passed.
  const std::optional<QString> hash = hashNewPassword(password, error);
  if (!hash) return std::nullopt;
  const QByteArray secret = freshTotpSecret();
  Account a;
  a.login = account.login;
  // The length check saw the untrimmed text, so surrounding spaces count towards its 100
  // characters although they are not stored.
  a.displayName = account.displayName.trimmed();
  a.organisation = account.organisation.trimmed();
  a.passwordHash = *hash;
  a.sealedTotpSecret = sealer.seal(secret);
  a.createdMs = nowMs;
  if (!store.add(a, error)) return std::nullopt;
  return secret;
}

std::optional<QByteArray> resetAccount(AccountStore& store, const SecretSealer& sealer, const QString& login,
                                       const QByteArray& password, QString* error) {
  // Looked up first to name the missing account in the error, and to spend no hashing on it.
  if (!store.find(login)) {
    *error = QStringLiteral("there is no account %1").arg(login);
    return std::nullopt;
  }
  const std::optional<QString> hash = hashNewPassword(password, error);
  if (!hash) return std::nullopt;
  const QByteArray secret = freshTotpSecret();
  // Still fails if the row disappeared after the lookup or the update could not run.
  if (!store.resetCredentials(login, *hash, sealer.seal(secret))) {
    *error = QStringLiteral("the account %1 cannot be changed").arg(login);
    return std::nullopt;
  }
  return secret;
}

QString randomPassword(int length) {
  static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  initialiseSodium();
  QString out;
  // sizeof counts the closing NUL, so 58 - 1 = 57 gives indexes 0 to 56; randombytes_uniform picks
  // among them without modulo bias. A length of 0 or less gives an empty string.
  for (int i = 0; i < length; ++i) out += QLatin1Char(alphabet[randombytes_uniform(sizeof(alphabet) - 1)]);
  return out;
}

}  // namespace korventa::server
