/*
 * Hashes a device secret's UTF-8 bytes into the 64 hex characters that are kept.
 */
#include "server/DeviceStore.h"

#include <QCryptographicHash>

namespace korventa::server {

QByteArray DeviceStore::hashSecret(const QString& secret) {
  return QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256).toHex();
}

}  // namespace korventa::server
