#pragma once
// The agent's settings, read in layers. The user's file, an INI file at
// $XDG_CONFIG_HOME/korventa/support.conf (~/.config/... when the variable is unset), comes first; for the
// signalling server's host and the extra CA file the operator's system-wide files come next:
// korventa/support.conf in each directory of $XDG_CONFIG_DIRS (/etc/xdg when unset), the first directory
// first. A support company sets its server there once for every user of the machine. The device ID the
// server assigned and its secret (the state kept across runs) are the user's own: read from and written to
// the user's file only. Every write goes to the user's file.

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <memory>
#include <optional>
#include <vector>

class QSettings;

namespace korventa {

class SupportSettings {
 public:
  // Where the bundled local signalling server listens by default.
  static constexpr const char* defaultHost = "127.0.0.1:8443";
  static constexpr const char* endpointPath = "/korventa-support/ws";

  // The settings file of the user running the agent.
  static QString defaultFilePath();
  // The operator's files, most important first: korventa/support.conf in each absolute directory of
  // $XDG_CONFIG_DIRS, or /etc/xdg/korventa/support.conf when it names none.
  static QStringList defaultSystemFilePaths();

  // The user's file and the operator's files at their usual places.
  SupportSettings();
  // The user's file `filePath`, then the operator's `systemFilePaths` (none: the user's file alone).
  explicit SupportSettings(const QString& filePath, const QStringList& systemFilePaths = {});
  ~SupportSettings();
  SupportSettings(const SupportSettings&) = delete;
  SupportSettings& operator=(const SupportSettings&) = delete;

  QString filePath() const;

  // "support.deviceId": absent until the first confirmed registration.
  std::optional<QString> deviceId() const;
  // Stores the device ID and writes the file to disk before returning.
  void setDeviceId(const QString& deviceId);

  // "support.deviceSecret": what the server gave with the device ID to prove it is this device's;
  // absent until a server gives one. Kept next to the ID in the user's file; never shown or logged.
  std::optional<QString> deviceSecret() const;
  // Stores the secret (nullopt removes it) and writes the file to disk before returning.
  void setDeviceSecret(const std::optional<QString>& secret);

  // "support.host" of the first layer that has it, or the built-in default when none has.
  QString host() const;
  void setHost(const QString& host);

  // "support.caCertificates" of the first layer that has it: path of a PEM file, empty when not set.
  QString caCertificatesPath() const;
  void setCaCertificatesPath(const QString& path);
  // The certificates of that file (none when unset, unreadable or not PEM).
  QList<QSslCertificate> caCertificates() const;

  // "support.reconfirmMinutes": after how many minutes a running remote session asks the person whether
  // it may go on; 0 = never. 30 when absent or not a whole number from 0 to a week's minutes.
  static constexpr int defaultReconfirmMinutes = 30;
  int reconfirmMinutes() const;

  // The starting state of the person's switches in each remote session, layered like the host:
  // "support.allowControl", "support.allowClipboard", "support.allowFiles" — true/false (also 1/0, yes/no,
  // on/off); true when absent or anything else.
  bool allowControl() const;
  bool allowClipboard() const;
  bool allowFiles() const;

  // "support.maxFileMiB" (layered like the host): the largest file the person may receive, in MiB; 4096
  // when absent or not a whole number from 1 to 2^30.
  static constexpr qint64 defaultMaxFileMiB = 4096;
  qint64 maxFileMiB() const;

  // wss://<host>/korventa-support/ws, or nullopt when `host` (a host name or address, optionally with
  // ":port") does not form a valid endpoint.
  static std::optional<QUrl> endpointUrl(const QString& host);

 private:
  // The value of `key` in the user's file, else in the first operator's file that has it.
  QVariant layeredValue(const QString& key) const;
  bool layeredSwitch(const QString& key) const;

  std::unique_ptr<QSettings> settings_;
  std::vector<std::unique_ptr<QSettings>> systemSettings_;
};

}  // namespace korventa
