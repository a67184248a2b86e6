// Settings file, endpoint URL and computer name.
#include "platform/HostName.h"
#include "platform/SupportSettings.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

namespace korventa {
namespace {

// Checks the endpoint URL, the default file path, a single settings file and the choice of a
// computer name. Settings tests write through one SupportSettings object and read back through a
// second one on the same path, or through readFile, which gives a null string when the file cannot
// be opened. The path test changes XDG_CONFIG_HOME for the whole process and puts it back at the
// end.
QString readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(SupportSettings, EndpointUrlIsBuiltOnlyFromAValidHost) {
  struct Row {
    const char* host;
    const char* url;  // nullptr: no URL
  };
  // The accepted forms are a name or an address with an optional port, with an IPv6 address in
  // brackets. Brackets that are never closed, as in "[::1", give no URL, and neither does a port
  // outside 1 to 65535.
  const Row rows[] = {
      {"127.0.0.1:8443", "wss://127.0.0.1:8443/korventa-support/ws"},
      {"support.example.org", "wss://support.example.org/korventa-support/ws"},
      {"support.example.org:443", "wss://support.example.org:443/korventa-support/ws"},
      {"[::1]:9000", "wss://[::1]:9000/korventa-support/ws"},
      {"", nullptr},
      {"exa mple.org", nullptr},
      {"example.org/other", nullptr},
      {"wss://example.org", nullptr},
      {"user@example.org", nullptr},
      {"example.org?x=1", nullptr},
      {"example.org#frag", nullptr},
      {"example.org:", nullptr},
      {"example.org:0", nullptr},
      {"example.org:http", nullptr},
      {"example.org:70000", nullptr},
      {"[::1", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    const std::optional<QUrl> url = SupportSettings::endpointUrl(QString::fromUtf8(row.host));
    if (row.url == nullptr) {
      // The message dereferences `url`, but it is built only on failure, when there is a value to
      // show.
      EXPECT_FALSE(url.has_value()) << url->toString().toStdString();
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->toString().toStdString(), row.url);
    }
  }
}

TEST(SupportSettings, FileLivesUnderXdgConfigHome) {
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", "/tmp/korventa-xdg-test");
  EXPECT_EQ(SupportSettings::defaultFilePath(), QStringLiteral("/tmp/korventa-xdg-test/korventa/support.conf"));
  // With the variable unset the path depends on the home directory of whoever runs the test, so
  // only its end is compared.
  qunsetenv("XDG_CONFIG_HOME");
  EXPECT_TRUE(SupportSettings::defaultFilePath().endsWith(QStringLiteral("/.config/korventa/support.conf")));
  if (!saved.isNull()) qputenv("XDG_CONFIG_HOME", saved);
}

TEST(SupportSettings, DefaultsAndStoredValues) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("korventa/support.conf"));
  SupportSettings settings(path);
  // Nothing has been written yet: the file is missing and the getters have to answer with their
  // defaults.
  EXPECT_EQ(settings.host(), QStringLiteral("127.0.0.1:8443"));
  EXPECT_FALSE(settings.deviceId().has_value());
  EXPECT_TRUE(settings.caCertificatesPath().isEmpty());
  EXPECT_TRUE(settings.caCertificates().isEmpty());

  // The device ID is on disk as soon as the call returns, before the object goes away.
  settings.setDeviceId(QStringLiteral("123 456 789"));
  EXPECT_TRUE(readFile(path).contains(QStringLiteral("123 456 789"))) << readFile(path).toStdString();

  settings.setHost(QStringLiteral("support.example.org:9443"));
  // The path is stored although no such file exists. The setter does not refuse it, and the
  // missing file shows up later as an empty certificate list.
  settings.setCaCertificatesPath(dir.filePath(QStringLiteral("missing.pem")));
  SupportSettings reopened(path);
  EXPECT_EQ(reopened.deviceId(), std::optional<QString>(QStringLiteral("123 456 789")));
  EXPECT_EQ(reopened.host(), QStringLiteral("support.example.org:9443"));
  EXPECT_TRUE(reopened.caCertificates().isEmpty());  // an unreadable file adds nothing
}

TEST(HostName, PrettyNameThenHostNameThenMac) {
  struct Row {
    const char* machineInfo;
    const char* hostName;
    const char* expected;
  };
  // Shows the order of the sources: "ws" is passed over for Werkstatt, "anna-pc" is used once the
  // pretty name is empty, commented out or absent, and "Mac" comes last, when the host name has no
  // text either.
  const Row rows[] = {
      {"PRETTY_HOSTNAME=\"Annas Laptop\"\nCHASSIS=laptop\n", "anna-pc", "Annas Laptop"},
      {"PRETTY_HOSTNAME='Büro 2'\n", "buero2", "Büro 2"},
      {"PRETTY_HOSTNAME=Werkstatt\n", "ws", "Werkstatt"},
      {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"\n", "x", "Say \"hi\""},
      {"# PRETTY_HOSTNAME=commented\nCHASSIS=desktop\n", "anna-pc", "anna-pc"},
      {"PRETTY_HOSTNAME=\n", "anna-pc", "anna-pc"},
      {"", "anna-pc", "anna-pc"},
      {"", "", "Mac"},
      {"PRETTY_HOSTNAME=\"  \"\n", "  ", "Mac"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.machineInfo);
    EXPECT_EQ(computerNameFrom(QString::fromUtf8(row.machineInfo), QString::fromUtf8(row.hostName)),
              QString::fromUtf8(row.expected));
  }
  // The real name differs from machine to machine; since the fallback is "Mac", it must at least
  // not be empty.
  EXPECT_FALSE(computerName().isEmpty());
}

}  // namespace
}  // namespace korventa
