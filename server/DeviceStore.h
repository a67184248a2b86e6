#pragma once
// The device IDs this server has handed out, as the signalling server sees them: an agent keeps its ID
// across restarts of the server. Each ID carries the hash of the secret its agent got with it; only the
// agent that holds that secret gets the ID again. IDs from before device secrets (and those of agents
// that keep no secret) have no hash: they can be claimed without one until the grace time ends that
// started when the store first came into use with this version.

#include <QByteArray>
#include <QString>

#include <optional>

namespace korventa::server {

class DeviceStore {
 public:
  static constexpr qint64 kLegacyGraceSeconds = 30LL * 24 * 3600;

  virtual ~DeviceStore() = default;

  // The hash kept for a device secret (SHA-256, lower-case hex).
  static QByteArray hashSecret(const QString& secret);

  enum class Claim {
    refused,      // an ID never handed out, a wrong or missing secret
    bySecret,     // the agent holds the ID's secret
    legacy,       // an ID without a secret, claimed without one while legacy claims last
    unavailable,  // the store cannot tell now (its database does not answer): the agent should try again
  };
  // Whether an agent that sends `deviceId` with `secret` (nullopt: the agent sent none) gets that ID.
  virtual Claim claim(const QString& deviceId, const std::optional<QString>& secret) = 0;
  // A fresh random nine-digit ID that no server on this store has handed out, recorded with
  // `secretHash` (empty for an agent that keeps no secret). Empty when no ID can be given now.
  virtual QString assignNew(const QByteArray& secretHash) = 0;
  // Records the registration of a known ID now; a non-empty `secretHash` becomes the device's secret.
  virtual void confirm(const QString& deviceId, const QByteArray& secretHash) = 0;
};

}  // namespace korventa::server
