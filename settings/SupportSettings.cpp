/*
 * Reads and writes settings through one QSettings object for the user's file and a list of them
 * for the operator's files. Getters that allow an operator's value go through layeredValue(),
 * which stops at the first file that has the key; the device ID and secret bypass it. Numbers and
 * switches are parsed from text and fall back to a default when they make no sense, so callers get
 * a usable value. Setters call sync() so that a change does not wait for QSettings' own delayed
 * write.
 */
#include "settings/SupportSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace korventa {

namespace {
// Without a slash in the key QSettings makes no group of it, so these entries stand in the
// [General] section of the INI file, dots included.
const QString kDeviceIdKey = QStringLiteral("support.deviceId");
const QString kDeviceSecretKey = QStringLiteral("support.deviceSecret");
const QString kHostKey = QStringLiteral("support.host");
const QString kCaKey = QStringLiteral("support.caCertificates");
const QString kReconfirmKey = QStringLiteral("support.reconfirmMinutes");
const QString kAllowControlKey = QStringLiteral("support.allowControl");
const QString kAllowClipboardKey = QStringLiteral("support.allowClipboard");
const QString kAllowFilesKey = QStringLiteral("support.allowFiles");
const QString kMaxFileKey = QStringLiteral("support.maxFileMiB");
constexpr int kMinutesInAWeek = 7 * 24 * 60;
}  // namespace

QString SupportSettings::defaultFilePath() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative path would depend on the directory the agent was started from, so it is treated
  // like an unset variable.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/korventa/support.conf");
}

QStringList SupportSettings::defaultSystemFilePaths() {
  QStringList files;
  for (const QString& dir : qEnvironmentVariable("XDG_CONFIG_DIRS").split(u':', Qt::SkipEmptyParts)) {
    if (QDir::isAbsolutePath(dir)) files.append(dir + QStringLiteral("/korventa/support.conf"));
  }
  // Also reached when the variable names only relative directories: "conf:etc" yields the same
  // single path as an unset variable.
  if (files.isEmpty()) files.append(QStringLiteral("/etc/xdg/korventa/support.conf"));
  return files;
}

SupportSettings::SupportSettings() : SupportSettings(defaultFilePath(), defaultSystemFilePaths()) {}

SupportSettings::SupportSettings(const QString& filePath, const QStringList& systemFilePaths)
    : settings_(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {
  for (const QString& path : systemFilePaths)
    systemSettings_.push_back(std::make_unique<QSettings>(path, QSettings::IniFormat));
}

// Presence decides, not content: a key that is in the user's file with an empty value still hides
// the operator's value. The result is an invalid QVariant when no file has the key, which is how
// host() knows to use its default.
QVariant SupportSettings::layeredValue(const QString& key) const {
  QVariant value = settings_->value(key);
  for (auto layer = systemSettings_.begin(); !value.isValid() && layer != systemSettings_.end(); ++layer)
    value = (*layer)->value(key);
  return value;
}

SupportSettings::~SupportSettings() = default;

QString SupportSettings::filePath() const { return settings_->fileName(); }

std::optional<QString> SupportSettings::deviceId() const {
  const QVariant value = settings_->value(kDeviceIdKey);
  if (!value.isValid()) return std::nullopt;
  return value.toString();
}

void SupportSettings::setDeviceId(const QString& deviceId) {
  settings_->setValue(kDeviceIdKey, deviceId);
  settings_->sync();
}

std::optional<QString> SupportSettings::deviceSecret() const {
  const QVariant value = settings_->value(kDeviceSecretKey);
  if (!value.isValid()) return std::nullopt;
  return value.toString();
}

void SupportSettings::setDeviceSecret(const std::optional<QString>& secret) {
  if (secret) {
    // Only the user may read the file that holds the secret: made so before the secret is written.
    const QString path = settings_->fileName();
    // On a first run the directory may not exist yet, and creating the file in it would fail.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // Opening for writing empties a file, so this happens only when there is none; an existing
    // file keeps its other settings and just has its permissions narrowed below.
    if (!file.exists()) file.open(QIODevice::WriteOnly, QFile::ReadOwner | QFile::WriteOwner);
    file.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    settings_->setValue(kDeviceSecretKey, *secret);
  } else {
    settings_->remove(kDeviceSecretKey);
  }
  settings_->sync();
}

QString SupportSettings::host() const {
  const QVariant value = layeredValue(kHostKey);
  return value.isValid() ? value.toString() : QString::fromLatin1(defaultHost);
}

void SupportSettings::setHost(const QString& host) {
  settings_->setValue(kHostKey, host);
  settings_->sync();
}

QString SupportSettings::caCertificatesPath() const { return layeredValue(kCaKey).toString(); }

void SupportSettings::setCaCertificatesPath(const QString& path) {
  settings_->setValue(kCaKey, path);
  settings_->sync();
}

QList<QSslCertificate> SupportSettings::caCertificates() const {
  const QString path = caCertificatesPath();
  if (path.isEmpty()) return {};
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QSslCertificate::fromData(file.readAll(), QSsl::Pem);
}

int SupportSettings::reconfirmMinutes() const {
  bool ok = false;
  // Going through text makes the parse strict: "30.5" or "soon" clears `ok` and gives the default.
  // The upper bound is 7 * 24 * 60 = 10080, so 10080 is kept and 10081 becomes 30. Zero passes, as
  // it has a meaning of its own.
  const int minutes = layeredValue(kReconfirmKey).toString().trimmed().toInt(&ok);
  if (!ok || minutes < 0 || minutes > kMinutesInAWeek) return defaultReconfirmMinutes;
  return minutes;
}

// Looks only for the words that mean off, after trimming and lowering case, so " Off " switches
// off. An absent key reads as empty text and a misspelt word matches nothing; both leave the
// switch on.
bool SupportSettings::layeredSwitch(const QString& key) const {
  const QString value = layeredValue(key).toString().trimmed().toLower();
  return !(value == QLatin1String("false") || value == QLatin1String("0") || value == QLatin1String("no") ||
           value == QLatin1String("off"));
}

bool SupportSettings::allowControl() const { return layeredSwitch(kAllowControlKey); }
bool SupportSettings::allowClipboard() const { return layeredSwitch(kAllowClipboardKey); }
bool SupportSettings::allowFiles() const { return layeredSwitch(kAllowFilesKey); }

qint64 SupportSettings::maxFileMiB() const {
  bool ok = false;
  const qint64 mib = layeredValue(kMaxFileKey).toString().trimmed().toLongLong(&ok);
  // The bound of 2^30 MiB equals 2^50 bytes, so the limit still fits a qint64 when converted to
  // bytes.
  if (!ok || mib < 1 || mib > (qint64{1} << 30)) return defaultMaxFileMiB;
  return mib;
}

std::optional<QUrl> SupportSettings::endpointUrl(const QString& host) {
  // Only a bare authority is accepted: no scheme, user info, path, query, fragment or white space.
  if (host.isEmpty()) return std::nullopt;
  for (const QChar c : host) {
    if (c.isSpace() || c == u'/' || c == u'?' || c == u'#' || c == u'@' || c == u'\\') return std::nullopt;
  }
  QUrl url;
  url.setScheme(QStringLiteral("wss"));
  url.setAuthority(host, QUrl::StrictMode);
  url.setPath(QString::fromLatin1(endpointPath));
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return std::nullopt;
  // An explicit port must be a number from 1 to 65535 (QUrl rejects other values, but also takes an
  // empty port after the colon).
  if (host.endsWith(u':')) return std::nullopt;
  // QUrl reports -1 when no port was given, which must pass, so only 0 is turned away here.
  if (url.port() == 0) return std::nullopt;
  return url;
}

}  // namespace korventa
