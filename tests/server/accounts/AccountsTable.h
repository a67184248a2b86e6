#pragma once
// A fresh accounts table in a temporary SQLite file, for the tests of the accounts' parts.
#include "server/accounts/AccountStore.h"
#include "server/store/Database.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace korventa::server {

class AccountsTable : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    database = Database::open(dir.filePath("korventa.sqlite"), &error);
    ASSERT_TRUE(database) << error.toStdString();
    store = AccountStore::open(*database, &error);
    ASSERT_TRUE(store) << error.toStdString();
  }
  QTemporaryDir dir;
  std::unique_ptr<Database> database;
  std::unique_ptr<AccountStore> store;
};

}  // namespace korventa::server
