#pragma once
// Seals the accounts' second-factor secrets with a key kept in a file of its own in the state directory
// (mode 0600), beside the database but not in it: a copy of the database alone gives no second factor.
// Sealed text is base64 of nonce and libsodium secretbox (XSalsa20-Poly1305); a changed byte is detected.

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace korventa::server {

class SecretSealer {
 public:
  // Reads the key at `path`, or makes a new one there when the file does not exist. Empty with `error`
  // set when the file cannot be made, is readable by others, or does not hold a key.
  static std::unique_ptr<SecretSealer> openOrCreate(const QString& path, QString* error);
  ~SecretSealer();
  SecretSealer(const SecretSealer&) = delete;
  SecretSealer& operator=(const SecretSealer&) = delete;

  QString seal(const QByteArray& plain) const;
  // Empty when `sealed` was not sealed with this key or was changed.
  std::optional<QByteArray> open(const QString& sealed) const;

 private:
  explicit SecretSealer(const QByteArray& key);
  unsigned char* key_;  // in memory libsodium keeps out of swap and wipes on release
};

}  // namespace korventa::server
