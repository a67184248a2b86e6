// The --database values: what each form names, and that a password never comes in one.
#include "server/store/DatabaseLocation.h"

#include <QTemporaryDir>
#include <QFile>

#include <gtest/gtest.h>

namespace korventa::server {
namespace {

using Kind = DatabaseLocation::Kind;

TEST(DatabaseLocationTest, EachFormNamesItsDatabase) {
  // A port of -1 means that the text names none, and an empty string does the same for the other
  // parts.
  struct Case {
    const char* text;
    Kind kind;
    const char* path;
    const char* host;
    int port;
    const char* user;
    const char* name;
  };
  // The fallback path is used for the empty text alone. Brackets around an IPv6 address are
  // dropped, and percent escapes are decoded, so %2Frun%2Fpostgresql becomes a socket directory.
  // Such a directory may also come as the host parameter when the URL's own host is empty.
  const Case cases[] = {
      {"", Kind::sqlite, "/state/korventa.sqlite", "", -1, "", ""},
      {"sqlite:/var/lib/k/store.db", Kind::sqlite, "/var/lib/k/store.db", "", -1, "", ""},
      {"postgresql://korventa@db.example:6432/support", Kind::postgresql, "", "db.example", 6432, "korventa", "support"},
      {"postgres://db.example/support", Kind::postgresql, "", "db.example", -1, "", "support"},
      {"postgresql://k@[::1]:5433/s", Kind::postgresql, "", "::1", 5433, "k", "s"},
      {"postgresql://k@%2Frun%2Fpostgresql/s", Kind::postgresql, "", "/run/postgresql", -1, "k", "s"},
      {"postgresql://k@/s?host=/tmp/pg%20dir", Kind::postgresql, "", "/tmp/pg dir", -1, "k", "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QString error;
    const auto location = parseDatabaseLocation(c.text, "/state/korventa.sqlite", &error);
    ASSERT_TRUE(location) << error.toStdString();
    EXPECT_EQ(location->kind, c.kind);
    EXPECT_EQ(location->path, c.path);
    EXPECT_EQ(location->host, c.host);
    EXPECT_EQ(location->port, c.port);
    EXPECT_EQ(location->user, c.user);
    EXPECT_EQ(location->name, c.name);
    EXPECT_TRUE(location->password.isEmpty());
  }
}

TEST(DatabaseLocationTest, UnusableValuesAreRefusedWithoutRepeatingThem) {
  // Three of these carry "hunter2secret": as the user's password, as a password parameter and as
  // an sslmode value. The error must not echo it even where it stands in the wrong place. Ports 0
  // and 99999 lie outside 1 to 65535.
  const char* cases[] = {
      "postgresql://korventa:hunter2secret@db/support",
      "postgresql://korventa@db/support?password=hunter2secret",
      "postgresql://korventa@db:0/support",
      "postgresql://korventa@db:99999/support",
      "postgresql://korventa@db/",
      "postgresql://k@db/s?sslmode=hunter2secret",
      "mysql://db/support",
      "sqlite:",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    QString error;
    EXPECT_FALSE(parseDatabaseLocation(text, "/state/korventa.sqlite", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(error.contains("hunter2")) << error.toStdString();
  }
  QString error;
  // An empty text normally means the fallback path, but here that is empty as well, so no database
  // is named.
  EXPECT_FALSE(parseDatabaseLocation("", "", &error));  // --database given with an empty value
}

TEST(DatabaseLocationTest, ThePasswordComesFromTheFirstLineOfItsFileAndIsNeverDescribed) {
  QTemporaryDir dir;
  QFile f(dir.filePath("pw"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The line ends in \r\n, so the \r has to go along with the \n, or it would become part of the
  // password.
  f.write("hunter2secret\r\nsecond line\n");
  f.close();
  QString error;
  const auto password = readPasswordFile(dir.filePath("pw"), &error);
  ASSERT_TRUE(password) << error.toStdString();
  EXPECT_EQ(*password, "hunter2secret");
  EXPECT_FALSE(readPasswordFile(dir.filePath("missing"), &error));

  DatabaseLocation location = *parseDatabaseLocation("postgresql://k@db:5432/s", {}, &error);
  // Set by hand because parsing leaves it empty. describe() must then still name host and port but
  // not the password.
  location.password = *password;
  EXPECT_FALSE(location.describe().contains("hunter2"));
  EXPECT_TRUE(location.describe().contains("db:5432"));
}

}  // namespace
}  // namespace korventa::server
