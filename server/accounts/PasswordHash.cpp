/*
 * Makes and checks password hashes through libsodium, with each function starting the library
 * first and treating a failed start as a refusal.
 */
#include "server/accounts/PasswordHash.h"

#include <sodium.h>

namespace korventa::server {

bool initialiseSodium() {
  // Runs once per process, and a failure is remembered too. sodium_init gives 1 when already
  // started, hence >= 0.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

PasswordHashParameters defaultPasswordHashParameters() { return {}; }

std::optional<QString> hashPassword(const QByteArray& password, PasswordHashParameters parameters) {
  if (!initialiseSodium()) return std::nullopt;
  char out[crypto_pwhash_STRBYTES];
  // The algorithm is named rather than left to libsodium's default, so that new hashes carry the
  // prefix the checks below demand.
  if (crypto_pwhash_str_alg(out, password.constData(), static_cast<unsigned long long>(password.size()),
                            parameters.opsLimit, parameters.memLimitBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  return QString::fromLatin1(out);
}

bool verifyPassword(const QString& hash, const QByteArray& password) {
  if (!initialiseSodium()) return false;
  const QByteArray text = hash.toLatin1();
  // libsodium's string form, with its closing zero, fits in crypto_pwhash_STRBYTES; longer text
  // cannot be one.
  if (!text.startsWith("$argon2id$") || text.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(text.constData(), password.constData(),
                                  static_cast<unsigned long long>(password.size())) == 0;
}

bool needsRehash(const QString& hash, PasswordHashParameters parameters) {
  if (!initialiseSodium()) return true;
  const QByteArray text = hash.toLatin1();
  if (!text.startsWith("$argon2id$") || text.size() >= crypto_pwhash_STRBYTES) return true;
  // Nonzero covers both differing parameters and text libsodium cannot parse.
  return crypto_pwhash_str_needs_rehash(text.constData(), parameters.opsLimit, parameters.memLimitBytes) != 0;
}

}  // namespace korventa::server
