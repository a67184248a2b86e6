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

// Qt's own texts (the file dialog's) speak the window's language, German also for a user whose language
// the window has no translation for; they are Qt's again once the translations are removed.
TEST(Translations, QtsOwnTextsAreGermanWhileInstalled) {
  for (const QLocale& locale : {QLocale(QLocale::German, QLocale::Germany), QLocale(QLocale::English, QLocale::UnitedStates)}) {
    SCOPED_TRACE(locale.name().toStdString());
    {
      Translations translations(locale);
      ASSERT_TRUE(translations.hasQtTexts()) << "Qt's German translations (qt6-translations-l10n) are missing";
      EXPECT_EQ(translated("QFileDialog", "&Open"), QStringLiteral("&Öffnen"));
      EXPECT_EQ(translated("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));
    }
    EXPECT_EQ(translated("QFileDialog", "&Open"), QStringLiteral("&Open"));
  }
}

}  // namespace
}  // namespace korventa
