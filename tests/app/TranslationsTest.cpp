// On Linux the window speaks of "deinen Computer" where its German key says "deinen Mac": the key stays,
// the platform's wording translates it while the application's translations are installed.
#include "app/Translations.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <vector>

namespace korventa {
namespace {

QString translated(const char* context, const char* key) { return QCoreApplication::translate(context, key); }

TEST(Translations, LinuxWordingReplacesTheMacOnlyWhileInstalled) {
  struct Row {
    const char* context;
    const char* key;
    const char* shown;  // while the translations are installed
  };
  const std::vector<Row> rows = {
      {"IncomingScreen", "%1 möchte deinen Mac fernsteuern.", "%1 möchte deinen Computer fernsteuern."},
      {"IncomingScreen", "Zulassen", "Zulassen"},
      {"IncomingScreen", "Ein Supporter möchte sich verbinden.", "Ein Supporter möchte sich verbinden."},
      {"ConnectedScreen", "Supporter verbunden", "Supporter verbunden"},
  };
  {
    Translations translations(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_FALSE(translations.hasLanguage()) << "German is the source language";
    for (const Row& row : rows) {
      SCOPED_TRACE(row.key);
      EXPECT_EQ(translated(row.context, row.key), QString::fromUtf8(row.shown));
    }
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(translated(row.context, row.key), QString::fromUtf8(row.key)) << "removed again";
  }
}

}  // namespace
}  // namespace korventa
