#pragma once
// Supporter passwords, kept only as Argon2id hashes in libsodium's string form
// ("$argon2id$v=19$m=65536,t=2,p=1$salt$hash"), which carries its own salt and parameters: a hash made
// with older parameters still verifies, and needsRehash() tells when to replace it at the next login.

#include <QByteArray>
#include <QString>

#include <optional>

namespace korventa::server {

struct PasswordHashParameters {
  // Argon2id passes and memory: libsodium's "interactive" pair (2 passes over 64 MiB), made for a check
  // an online service does while someone waits. The login runs on the server's one event thread, so a
  // check must stay short (see bench/results for the measured time); the per-address login limits keep
  // the number of checks an outsider can ask for small.
  unsigned long long opsLimit = 2;
  size_t memLimitBytes = 64u * 1024 * 1024;
};

// The parameters new hashes are made with.
PasswordHashParameters defaultPasswordHashParameters();

// A hash of `password` with `parameters`; empty when the machine cannot spare the memory.
std::optional<QString> hashPassword(const QByteArray& password,
                                    PasswordHashParameters parameters = defaultPasswordHashParameters());

// True when `hash` is a well-formed Argon2id hash of `password`. A damaged or foreign hash is false.
bool verifyPassword(const QString& hash, const QByteArray& password);

// True when `hash` was made with other parameters than `parameters` (or is not an Argon2id hash).
bool needsRehash(const QString& hash, PasswordHashParameters parameters = defaultPasswordHashParameters());

// Makes libsodium ready; false when it cannot start (no random source). Safe to call more than once.
bool initialiseSodium();

}  // namespace korventa::server
