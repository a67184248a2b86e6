// Settings file, endpoint URL and computer name.
#include "settings/HostName.h"
#include "settings/SupportSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace korventa {
namespace {

// Checks how support settings are found, layered, stored and read back, and how a computer name is
// chosen. Most tests put real files into a QTemporaryDir, build SupportSettings on those paths and
// compare its getters; after a write, a second object on the same path shows that the value
// outlives the one that set it. Tests of the default paths change XDG variables of the whole
// process and put them back before they end. readFile gives a null string for a file that cannot
// be opened, so a missing file looks like one without text.
QString readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// QFile::open creates no directories, so the parent path is made first. The result of mkpath is
// not looked at, because a failure there makes open fail too. The count is in bytes up to the
// first NUL, so a short write gives false and the caller's ASSERT stops the test before it reads
// half a file.
bool writeFile(const QString& path, const char* text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(text) == qint64(qstrlen(text));
}

// Sets an environment variable for the life of the object (unset when `value` is null).
class ScopedEnv {
 public:
  // The old value is read in the initialiser list, before the body changes the variable. A null
  // `value` and an empty one differ: "" leaves the variable set but empty, which the
  // XDG_CONFIG_DIRS table needs as a case of its own.
  ScopedEnv(const char* name, const char* value) : name_(name), saved_(qgetenv(name)) {
    if (value) qputenv(name, value); else qunsetenv(name);
  }
  // qgetenv gives a null array for an unset variable and an empty, non-null one for a variable set
  // to "", so the test is isNull() and not isEmpty(). An unset variable becomes unset again
  // instead of staying behind as an empty one.
  ~ScopedEnv() {
    if (saved_.isNull()) qunsetenv(name_); else qputenv(name_, saved_);
  }
 private:
  // Kept as a pointer, not copied, because the destructor needs it again: the name must outlive
  // the object. The uses here pass string literals. `value` is not kept and may be a temporary.
  const char* name_;
  QByteArray saved_;
};

// The good rows show that the host text goes into the URL unchanged, even an explicit :443, which
// is the default port of wss. The bad rows try to bring in another part of a URL (scheme, user,
// path, query, fragment) or a bad port: 0, a word, nothing after the colon, or 70000, which is
// above 65535.
TEST(SupportSettings, EndpointUrlIsBuiltOnlyFromAValidHost) {
  struct Row {
    const char* host;
    const char* url;  // nullptr: no URL
  };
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
      // The streamed text is evaluated only when the expectation fails, which is when `url` holds
      // a value, so an empty optional is never dereferenced here.
      EXPECT_FALSE(url.has_value()) << url->toString().toStdString();
    } else {
      // ASSERT and not EXPECT, because the next line dereferences the optional. It leaves the
      // whole test, so the rows after a failing one do not run.
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->toString().toStdString(), row.url);
    }
  }
}

TEST(SupportSettings, FileLivesUnderXdgConfigHome) {
  // Saved by hand, since the test goes through two states of the same variable. The checks in
  // between are EXPECTs, so a failing one still lets control reach the restore at the end.
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", "/tmp/korventa-xdg-test");
  EXPECT_EQ(SupportSettings::defaultFilePath(), QStringLiteral("/tmp/korventa-xdg-test/korventa/support.conf"));
  qunsetenv("XDG_CONFIG_HOME");
  EXPECT_TRUE(SupportSettings::defaultFilePath().endsWith(QStringLiteral("/.config/korventa/support.conf")));
  // Nothing to do for a null value: the variable was unset before the test and is unset at this
  // point.
  if (!saved.isNull()) qputenv("XDG_CONFIG_HOME", saved);
}

TEST(SupportSettings, DefaultsAndStoredValues) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The korventa directory does not exist in a fresh temporary directory, so the first setter has
  // to create it along with the file.
  const QString path = dir.filePath(QStringLiteral("korventa/support.conf"));
  SupportSettings settings(path);
  EXPECT_EQ(settings.host(), QStringLiteral("127.0.0.1:8443"));
  EXPECT_FALSE(settings.deviceId().has_value());
  EXPECT_TRUE(settings.caCertificatesPath().isEmpty());
  EXPECT_TRUE(settings.caCertificates().isEmpty());

  // The device ID is on disk as soon as the call returns, before the object goes away.
  settings.setDeviceId(QStringLiteral("123 456 789"));
  EXPECT_TRUE(readFile(path).contains(QStringLiteral("123 456 789"))) << readFile(path).toStdString();

  settings.setHost(QStringLiteral("support.example.org:9443"));
  settings.setCaCertificatesPath(dir.filePath(QStringLiteral("missing.pem")));
  // Opened while `settings` is still alive, so the values must be visible without waiting for its
  // destructor.
  SupportSettings reopened(path);
  EXPECT_EQ(reopened.deviceId(), std::optional<QString>(QStringLiteral("123 456 789")));
  EXPECT_EQ(reopened.host(), QStringLiteral("support.example.org:9443"));
  EXPECT_TRUE(reopened.caCertificates().isEmpty());  // an unreadable file adds nothing
}

// The user's file first, then the operator's files in order; the device ID only ever from the user's file.
TEST(SupportSettings, LayersUserFileThenOperatorFiles) {
  // `host` and `ca` must not be null, since they are compared with a std::string; "" in `ca` means
  // that no path is set. The three file texts and `deviceId` may be null.
  struct Row {
    const char* name;
    const char* user;     // nullptr: no file
    const char* first;    // the first operator's directory
    const char* second;   // the second one
    const char* host;
    const char* ca;
    const char* deviceId;  // nullptr: none
  };
  // In "the first system directory wins", etc1 gives first.example and hides second.example, while
  // the certificate path, missing in etc1, comes from etc2. Layering therefore goes key by key,
  // not file by file. An empty value counts as set and stops the search. The ID 999999999 in an
  // operator's file is ignored even when the user has no file. Files with and without a [General]
  // header read the same.
  const Row rows[] = {
      {"no files", nullptr, nullptr, nullptr, "127.0.0.1:8443", "", nullptr},
      {"user only", "support.host=user.example:1\nsupport.caCertificates=/u.pem\nsupport.deviceId=111222333\n",
       nullptr, nullptr, "user.example:1", "/u.pem", "111222333"},
      {"system only", nullptr,
       "[General]\nsupport.host=help.example.com\nsupport.caCertificates=/etc/korventa/ca.pem\n"
       "support.deviceId=999999999\n",
       nullptr, "help.example.com", "/etc/korventa/ca.pem", nullptr},
      {"both: the user's keys win, missing ones come from the system",
       "support.host=user.example:1\nsupport.deviceId=111222333\n",
       "support.host=help.example.com\nsupport.caCertificates=/etc/korventa/ca.pem\n", nullptr,
       "user.example:1", "/etc/korventa/ca.pem", "111222333"},
      {"a key the user set empty stays empty", "support.caCertificates=\n",
       "support.caCertificates=/etc/korventa/ca.pem\n", nullptr, "127.0.0.1:8443", "", nullptr},
      {"the first system directory wins, the next fills in", nullptr, "support.host=first.example\n",
       "support.host=second.example\nsupport.caCertificates=/second.pem\n", "first.example", "/second.pem",
       nullptr},
      {"a malformed operator file adds nothing", nullptr, "\xff\xfe[[\n", "support.host=second.example\n",
       "second.example", "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory for each row, so that no file of an earlier row can fill in a key that this
    // row leaves out.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString user = dir.filePath(QStringLiteral("home/korventa/support.conf"));
    const QStringList system = {dir.filePath(QStringLiteral("etc1/korventa/support.conf")),
                                dir.filePath(QStringLiteral("etc2/korventa/support.conf"))};
    // Ties each text to its path in the order in which the settings look them up: user, etc1,
    // etc2.
    const std::pair<QString, const char*> files[] = {{user, row.user}, {system[0], row.first}, {system[1], row.second}};
    for (const auto& [path, text] : files) {
      // Without a text neither the file nor its directory is made, so the row also covers a
      // missing directory.
      if (text) {
        ASSERT_TRUE(writeFile(path, text));
      }
    }

    const SupportSettings settings(user, system);
    EXPECT_EQ(settings.host().toStdString(), row.host);
    EXPECT_EQ(settings.caCertificatesPath().toStdString(), row.ca);
    // A null pointer in the row means that no ID may be found at all, which is not the same as an
    // empty one.
    EXPECT_EQ(settings.deviceId(), row.deviceId ? std::optional<QString>(QString::fromLatin1(row.deviceId))
                                                : std::nullopt);
  }
}

// The person's switches at the start of a session and the largest file: layered like the host; anything
// that is no clear "off" leaves a switch on, anything that is no whole number in range gives the default.
TEST(SupportSettings, SwitchesAndFileLimitAreLayeredAndRead) {
  // `user` and `system` are file texts, null for no file; the other fields are what the getters
  // must return once both layers are read.
  struct Row {
    const char* user;
    const char* system;
    bool control, clipboard, files;
    qint64 maxFileMiB;
  };
  // The words that switch off here are false, 0, no and off, whatever their case and with spaces
  // around them; "nein" is none of them and leaves the switch on. A bad number does not fall
  // through to the next layer: with -5 in the user's file and 7 in the operator's, the result is
  // the default 4096, not 7. The largest accepted limit is 1073741824; one more gives 4096 again.
  const Row rows[] = {
      {nullptr, nullptr, true, true, true, 4096},
      {nullptr, "support.allowControl=false\nsupport.allowFiles=0\nsupport.maxFileMiB=100\n", false, true, false, 100},
      {"support.allowControl=true\n", "support.allowControl=false\nsupport.allowClipboard=no\n", true, false, true, 4096},
      {"support.allowClipboard=OFF\nsupport.allowFiles=  No \n", nullptr, true, false, false, 4096},
      {"support.allowControl=nein\nsupport.maxFileMiB=0\n", nullptr, true, true, true, 4096},
      {"support.maxFileMiB=-5\n", "support.maxFileMiB=7\n", true, true, true, 4096},
      {"support.maxFileMiB=1.5\n", nullptr, true, true, true, 4096},
      {"support.maxFileMiB=1073741825\n", nullptr, true, true, true, 4096},
      {"support.maxFileMiB=1073741824\n", nullptr, true, true, true, 1073741824},
  };
  for (const Row& row : rows) {
    // A std::string must not be built from a null pointer, so a missing file is shown as "-".
    SCOPED_TRACE(std::string(row.user ? row.user : "-") + " / " + (row.system ? row.system : "-"));
    QTemporaryDir dir;
    const QString user = dir.filePath(QStringLiteral("home/korventa/support.conf"));
    const QString system = dir.filePath(QStringLiteral("etc/korventa/support.conf"));
    if (row.user) ASSERT_TRUE(writeFile(user, row.user));
    if (row.system) ASSERT_TRUE(writeFile(system, row.system));
    const SupportSettings settings(user, {system});
    EXPECT_EQ(settings.allowControl(), row.control);
    EXPECT_EQ(settings.allowClipboard(), row.clipboard);
    EXPECT_EQ(settings.allowFiles(), row.files);
    EXPECT_EQ(settings.maxFileMiB(), row.maxFileMiB);
  }
}

// Writing the device ID touches the user's file only, also when it did not exist yet, and copies nothing
// of the operator's settings into it.
TEST(SupportSettings, DeviceIdIsWrittenOnlyToTheUsersFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString user = dir.filePath(QStringLiteral("home/korventa/support.conf"));
  const QString system = dir.filePath(QStringLiteral("etc/korventa/support.conf"));
  // Compared as a whole later on, so even a rewrite that keeps the same keys but changes their
  // order or layout would fail.
  const char* operatorText = "[General]\nsupport.host=help.example.com\nsupport.caCertificates=/etc/ca.pem\n";
  ASSERT_TRUE(writeFile(system, operatorText));
  {
    // The inner block destroys this object before the file is opened again, so a write made by the
    // destructor would be caught by the last check of the operator's file.
    SupportSettings settings(user, {system});
    settings.setDeviceId(QStringLiteral("482193775"));
    EXPECT_EQ(readFile(system), QString::fromLatin1(operatorText)) << "the operator's file is never written";
    const QString written = readFile(user);
    EXPECT_TRUE(written.contains(QStringLiteral("support.deviceId=482193775"))) << written.toStdString();
    // The user's keys win over the operator's. A host copied into the user's file would therefore
    // hide every later change the operator makes.
    EXPECT_FALSE(written.contains(QStringLiteral("help.example.com"))) << written.toStdString();
    EXPECT_FALSE(written.contains(QStringLiteral("caCertificates"))) << written.toStdString();
  }
  const SupportSettings reopened(user, {system});
  EXPECT_EQ(reopened.deviceId(), std::optional<QString>(QStringLiteral("482193775")));
  EXPECT_EQ(reopened.host(), QStringLiteral("help.example.com"));
  EXPECT_EQ(readFile(system), QString::fromLatin1(operatorText));
}

TEST(SupportSettings, TheDeviceSecretIsKeptInAFileOnlyTheUserCanRead) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString user = dir.filePath(QStringLiteral("home/korventa/support.conf"));
  const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
  // Qt reports the current user's own access as separate bits beside those of the owner. They are
  // masked out before comparing, so that a file with mode 0600 leaves exactly ReadOwner and
  // WriteOwner.
  const QFile::Permissions userBits = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
  {
    SupportSettings settings(user);
    settings.setHost(QStringLiteral("help.example.com"));  // the file exists, readable by others
    settings.setDeviceSecret(QStringLiteral("0123abcd"));
    // An exact comparison: one bit left for the group or for others fails it. The file was there
    // before the secret, so setDeviceSecret has to tighten an existing file and not just create a
    // strict one.
    EXPECT_EQ(QFileInfo(user).permissions() & ~userBits, ownerOnly);
    settings.setDeviceId(QStringLiteral("482193775"));  // later writes keep it so
    settings.setHost(QStringLiteral("other.example.com"));
    // A save that puts a new file in place of the old one could lose the permissions, so they are
    // checked again after two writes that have nothing to do with the secret.
    EXPECT_EQ(QFileInfo(user).permissions() & ~userBits, ownerOnly);
  }
  SupportSettings reopened(user);
  EXPECT_EQ(reopened.deviceSecret(), std::optional<QString>(QStringLiteral("0123abcd")));
  // nullopt removes the stored secret. The next two lines read through new objects and show that
  // the secret is gone while the device ID stays.
  reopened.setDeviceSecret(std::nullopt);
  EXPECT_FALSE(SupportSettings(user).deviceSecret().has_value());
  EXPECT_EQ(SupportSettings(user).deviceId(), std::optional<QString>(QStringLiteral("482193775")));
}

TEST(SupportSettings, OperatorFilesComeFromXdgConfigDirs) {
  struct Row {
    const char* dirs;  // nullptr: unset
    QStringList files;
  };
  // Entries that are empty or not absolute are dropped: "relative:/b::" leaves just /b. When
  // nothing is left, as with "relative" alone, the list falls back to /etc/xdg, the same as for an
  // unset or empty variable. The order of the entries is kept, since the first directory wins.
  const std::vector<Row> rows = {
      {nullptr, {"/etc/xdg/korventa/support.conf"}},
      {"", {"/etc/xdg/korventa/support.conf"}},
      {"/opt/a:/etc/xdg", {"/opt/a/korventa/support.conf", "/etc/xdg/korventa/support.conf"}},
      {"relative:/b::", {"/b/korventa/support.conf"}},
      {"relative", {"/etc/xdg/korventa/support.conf"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dirs ? row.dirs : "(unset)");
    // Goes out of scope at the end of each round, so the variable has its outer value again before
    // the next row sets it.
    ScopedEnv env("XDG_CONFIG_DIRS", row.dirs);
    EXPECT_EQ(SupportSettings::defaultSystemFilePaths(), row.files);
  }

  // The settings the agent makes for itself read both places.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("etc/korventa/support.conf")), "support.host=help.example.com\n"));
  ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("home/korventa/support.conf")), "support.deviceId=123456789\n"));
  // The temporary byte array lives until the end of this statement. That is long enough, because
  // the constructor hands the value to the environment and keeps no pointer to it.
  ScopedEnv dirs("XDG_CONFIG_DIRS", dir.filePath(QStringLiteral("etc")).toLocal8Bit().constData());
  ScopedEnv home("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("home")).toLocal8Bit().constData());
  // Built without paths, so it takes them from the two variables, which must be set before this
  // line. The host can come only from etc and the ID only from home, so both places have to be
  // read.
  const SupportSettings settings;
  EXPECT_EQ(settings.host(), QStringLiteral("help.example.com"));
  EXPECT_EQ(settings.deviceId(), std::optional<QString>(QStringLiteral("123456789")));
}

TEST(HostName, PrettyNameThenHostNameThenMac) {
  struct Row {
    const char* machineInfo;
    const char* hostName;
    const char* expected;
  };
  // Quotes of either kind are removed and \" inside them becomes a plain quote; a commented line
  // does not count. A name that is empty or just spaces counts as missing: with "  " in both
  // sources the result is "Mac".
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
    // Both texts are passed in, so the table does not depend on the machine. fromUtf8 is needed on
    // both sides because of the umlaut in "Büro 2".
    EXPECT_EQ(computerNameFrom(QString::fromUtf8(row.machineInfo), QString::fromUtf8(row.hostName)),
              QString::fromUtf8(row.expected));
  }
  // This call takes the name of the machine running the test, which cannot be known here, so the
  // check asks just for some text.
  EXPECT_FALSE(computerName().isEmpty());
}

}  // namespace
}  // namespace korventa
