// Versioned schema changes on a real SQLite file and on a real PostgreSQL server.
#include "server/store/Database.h"
#include "server/store/SchemaMigrations.h"
#include "tests/server/store/TestDatabases.h"

#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

namespace korventa::server {
namespace {

// The lambda holds its own copy of the statements and returns the same ones for either SQL
// dialect, so the tests must use SQL that suits their purpose on both.
Migration make(int version, QStringList statements) {
  return {version, QStringLiteral("step %1").arg(version), [statements](SqlDialect) { return statements; }};
}

// A query without a row gives -1, which keeps it apart from a count of 0.
int count(QSqlDatabase& db, const QString& sql) {
  QSqlQuery q(db);
  EXPECT_TRUE(q.exec(sql)) << sql.toStdString();
  return q.next() ? q.value(0).toInt() : -1;
}

using test::Backend;

class SchemaMigrations : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QString error;
    const auto location = test::freshDatabase(GetParam(), dir, &error);
    ASSERT_TRUE(location) << error.toStdString();
    database = Database::open(*location, &error);
    ASSERT_TRUE(database) << error.toStdString();
  }
  QTemporaryDir dir;
  // Declared after `dir`, so the connection is closed before the directory with the SQLite file is
  // removed.
  std::unique_ptr<Database> database;
};

TEST_P(SchemaMigrations, RunsEachStepOnceInOrderPerComponent) {
  QSqlDatabase& db = database->connection();
  const std::vector<Migration> devices = {
      make(2, {"ALTER TABLE t ADD COLUMN b INTEGER"}),  // listed first, runs second
      make(1, {"CREATE TABLE t (a INTEGER)"}),
  };
  MigrationResult r = applyMigrations(db, "devices", devices);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(r.from, 0);
  EXPECT_EQ(r.to, 2);
  // The table is empty, so the 0 says little; the point is that the query fails if column b is
  // missing.
  EXPECT_EQ(count(db, "SELECT COUNT(b) FROM t"), 0);

  // Again: nothing to do (the ALTER would fail if it ran twice).
  r = applyMigrations(db, "devices", devices);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(r.from, 2);
  EXPECT_EQ(r.to, 2);

  // Another component keeps its own version.
  r = applyMigrations(db, "audit", {make(1, {"CREATE TABLE u (x TEXT)"})});
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(r.to, 1);
}

TEST_P(SchemaMigrations, AFailingStepLeavesNothingOfItBehind) {
  QSqlDatabase& db = database->connection();
  const MigrationResult r = applyMigrations(
      db, "devices", {make(1, {"CREATE TABLE t (a INTEGER)"}), make(2, {"CREATE TABLE v (a)", "NOT SQL"})});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.to, 1);
  EXPECT_TRUE(r.error.contains("devices migration 2")) << r.error.toStdString();
  EXPECT_FALSE(db.tables().contains("v"));
  EXPECT_TRUE(db.tables().contains("t"));
  EXPECT_EQ(count(db, "SELECT version FROM schema_versions WHERE component = 'devices'"), 1);
}

TEST_P(SchemaMigrations, ADatabaseNewerThanTheProgramIsRefused) {
  QSqlDatabase& db = database->connection();
  ASSERT_TRUE(applyMigrations(db, "devices", {make(1, {"CREATE TABLE t (a INTEGER)"}),
                                              make(2, {"CREATE TABLE w (a INTEGER)"})}).ok);
  // The database stands at version 2 while this list ends at 1, as when an older program meets a
  // newer database. Going on could misread tables it does not know.
  const MigrationResult r = applyMigrations(db, "devices", {make(1, {"CREATE TABLE t (a INTEGER)"})});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.contains("newer")) << r.error.toStdString();
}

TEST(SqliteDatabase, TheFileRunsInWalMode) {
  QTemporaryDir dir;
  QString error;
  const auto database = Database::open(dir.filePath("store.sqlite"), &error);
  ASSERT_TRUE(database) << error.toStdString();
  QSqlQuery q(database->connection());
  ASSERT_TRUE(q.exec("PRAGMA journal_mode"));
  ASSERT_TRUE(q.next());
  EXPECT_EQ(q.value(0).toString(), "wal");
}

// Each TEST_P above runs on both backends; the WAL test stands apart because the journal mode
// exists in SQLite alone.
INSTANTIATE_TEST_SUITE_P(, SchemaMigrations, ::testing::Values(Backend::sqlite, Backend::postgresql),
                         test::backendName);

}  // namespace
}  // namespace korventa::server
