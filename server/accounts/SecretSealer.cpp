/*
 * Loads or creates the sealing key and uses it to encrypt and authenticate short secrets as text.
 * openOrCreate is the only way to get an object, and it starts libsodium before the constructor
 * asks for guarded memory. Sealed text depends on the key file: if that file is gone, a new key is
 * made and text sealed with the old one no longer opens.
 */
#include "server/accounts/SecretSealer.h"

#include "server/accounts/PasswordHash.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

namespace korventa::server {
namespace {

bool writeNewKey(const QString& path, const QByteArray& key, QString* error) {
  // O_EXCL: never over an existing file; 0600 from the first byte on.
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = QStringLiteral("cannot create the key file %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  // A short write counts as a failure, and fsync makes sure the key has reached the disk before
  // anything is sealed with it.
  const bool written = ::write(fd, key.constData(), static_cast<size_t>(key.size())) == key.size();
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!written || !synced) {
    *error = QStringLiteral("cannot write the key file %1").arg(path);
    // A partial file left behind would be taken for an existing key at the next start and refused
    // for its size.
    QFile::remove(path);
    return false;
  }
  return true;
}

}  // namespace

SecretSealer::SecretSealer(const QByteArray& key)
    : key_(static_cast<unsigned char*>(sodium_malloc(crypto_secretbox_KEYBYTES))) {
  // Copies a fixed number of bytes, so the caller must have checked the key's length.
  std::memcpy(key_, key.constData(), crypto_secretbox_KEYBYTES);
}

SecretSealer::~SecretSealer() { sodium_free(key_); }

std::unique_ptr<SecretSealer> SecretSealer::openOrCreate(const QString& path, QString* error) {
  if (!initialiseSodium()) {
    *error = QStringLiteral("libsodium cannot start");
    return nullptr;
  }
  QByteArray key;
  if (!QFileInfo::exists(path)) {
    key.resize(crypto_secretbox_KEYBYTES);
    crypto_secretbox_keygen(reinterpret_cast<unsigned char*>(key.data()));
    if (!writeNewKey(path, key, error)) return nullptr;
  } else {
    const QFileInfo info(path);
    // Checked before the file is read; a key open to group or others is refused, not repaired.
    if (info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther)) {
      *error = QStringLiteral("the key file %1 can be read or written by others; make it mode 0600").arg(path);
      return nullptr;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
      *error = QStringLiteral("cannot read the key file %1").arg(path);
      return nullptr;
    }
    // Asking for one byte more than a key reveals a file that is too long: 33 bytes read is not
    // 32.
    key = f.read(crypto_secretbox_KEYBYTES + 1);
    if (key.size() != crypto_secretbox_KEYBYTES) {
      *error = QStringLiteral("the key file %1 does not hold a key").arg(path);
      return nullptr;
    }
  }
  std::unique_ptr<SecretSealer> sealer(new SecretSealer(key));
  // The sealer has its own copy in guarded memory, so this one on the ordinary heap is wiped.
  sodium_memzero(key.data(), static_cast<size_t>(key.size()));
  return sealer;
}

QString SecretSealer::seal(const QByteArray& plain) const {
  // Laid out as nonce, authentication tag, ciphertext. A 20-byte secret gives 24 + 16 + 20 = 60
  // bytes, or 80 base64 characters.
  QByteArray out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // Each call needs a fresh nonce, since repeating one under the same key would break the
  // encryption. Sealing the same secret twice therefore gives different text.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.constData()),
                        static_cast<unsigned long long>(plain.size()), nonce, key_);
  return QString::fromLatin1(out.toBase64());
}

std::optional<QByteArray> SecretSealer::open(const QString& sealed) const {
  const auto decoded = QByteArray::fromBase64Encoding(sealed.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  // Under 40 bytes there is no room for nonce and tag, and the size computed below would be
  // negative. Exactly 40 is a sealed empty text.
  if (!decoded || decoded.decoded.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  const QByteArray& box = decoded.decoded;
  const auto* nonce = reinterpret_cast<const unsigned char*>(box.constData());
  QByteArray plain(box.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
                                 static_cast<unsigned long long>(box.size() - crypto_secretbox_NONCEBYTES), nonce,
                                 key_) != 0) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace korventa::server
