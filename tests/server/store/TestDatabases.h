#pragma once
// The two databases the store's tests run on: an SQLite file in a temporary directory and a database
// of its own on the test program's PostgreSQL server.

#include "server/store/DatabaseLocation.h"
#include "tests/server/store/PostgresServer.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korventa::test {

enum class Backend { sqlite, postgresql };

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

// A fresh, empty database; for SQLite a file in `dir`. Empty result with `error` set when none could
// be made.
// A fresh, empty database of its own on the test program's PostgreSQL server.
inline std::optional<server::DatabaseLocation> freshPostgresDatabase(QString* error) {
  PostgresServer* postgres = PostgresServer::shared(error);
  if (!postgres) return std::nullopt;
  return postgres->createDatabase(error);
}

// A test on a database of its own on the test program's PostgreSQL server (`location`).
class FreshPostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    const auto fresh = freshPostgresDatabase(&error);
    ASSERT_TRUE(fresh) << error.toStdString();
    location = *fresh;
  }
  server::DatabaseLocation location;
};

inline std::optional<server::DatabaseLocation> freshDatabase(Backend backend, const QTemporaryDir& dir,
                                                             QString* error) {
  if (backend == Backend::sqlite) return server::DatabaseLocation::sqliteFile(dir.filePath("store.sqlite"));
  return freshPostgresDatabase(error);
}

}  // namespace korventa::test
