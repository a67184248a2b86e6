#pragma once
// The agent's settings file: an INI file at $XDG_CONFIG_HOME/korventa/support.conf (~/.config/... when the
// variable is unset). It holds the signalling server's host, an optional extra CA file for the signalling
// connection, and the device ID the server assigned (the one piece of state kept across runs).

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QSettings;

namespace korventa {

class SupportSettings {
 public:
  // Where the bundled local signalling server listens by default.
  static constexpr const char* defaultHost = "127.0.0.1:8443";
  static constexpr const char* endpointPath = "/korventa-support/ws";

  // The settings file of the user running the agent.
  static QString defaultFilePath();

  explicit SupportSettings(const QString& filePath = defaultFilePath());
  ~SupportSettings();
  SupportSettings(const SupportSettings&) = delete;
  SupportSettings& operator=(const SupportSettings&) = delete;

  QString filePath() const;

  // "support.deviceId": absent until the first confirmed registration.
  std::optional<QString> deviceId() const;
  // Stores the device ID and writes the file to disk before returning.
  void setDeviceId(const QString& deviceId);

  // "support.host", or the built-in default when the key is absent.
  QString host() const;
  void setHost(const QString& host);

  // "support.caCertificates": path of a PEM file, empty when not set.
  QString caCertificatesPath() const;
  void setCaCertificatesPath(const QString& path);
  // The certificates of that file (none when unset, unreadable or not PEM).
  QList<QSslCertificate> caCertificates() const;

  // "support.reconfirmMinutes": after how many minutes a running remote session asks the person whether
  // it may go on; 0 = never. 30 when absent or not a whole number from 0 to a week's minutes.
  static constexpr int defaultReconfirmMinutes = 30;
  int reconfirmMinutes() const;

  // wss://<host>/korventa-support/ws, or nullopt when `host` (a host name or address, optionally with
  // ":port") does not form a valid endpoint.
  static std::optional<QUrl> endpointUrl(const QString& host);

 private:
  std::unique_ptr<QSettings> settings_;
};

}  // namespace korventa
