#pragma once
// One supporter account as the accounts table keeps it.

#include <QString>

namespace korventa::server {

struct Account {
  QString login;              // what the supporter types: 1 to 64 of a-z 0-9 . _ -
  QString displayName;        // shown to the person the supporter helps
  QString organisation;
  QString passwordHash;       // Argon2id, libsodium's string form
  QString sealedTotpSecret;   // the second factor's secret, sealed with the state directory's key
  qint64 lastTotpStep = -1;   // the step of the last code accepted; older or equal ones are refused
  bool disabled = false;
  qint64 createdMs = 0;       // milliseconds since the epoch
  qint64 lastLoginMs = 0;     // 0: never
  int credentialsEpoch = 0;   // raised by a reset or a disable: ends every login made before
};

// Whether `login` is 1 to 64 characters of a-z, 0-9, '.', '_' and '-'.
bool isValidLogin(const QString& login);
// Whether `text` is 1 to 100 characters without control characters (a display name, an organisation).
bool isValidAccountText(const QString& text);

}  // namespace korventa::server
