/*
 * Installs up to three translators: the platform's wording, the user's language, Qt's own texts.
 * Qt asks the latest installed first, so the order sets the precedence. Each flag records a real
 * installation, and the destructor removes just those.
 */
#include "app/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace korventa {

Translations::Translations(const QLocale& locale) {
  if (platformWording_.load(QStringLiteral(":/korventa/i18n/platform-linux.qm")))
    platformInstalled_ = QCoreApplication::installTranslator(&platformWording_);
  if (language_.load(locale, QStringLiteral("korventa-support"), QStringLiteral("_"),
                     QStringLiteral(":/korventa/i18n")))
    languageInstalled_ = QCoreApplication::installTranslator(&language_);
  // Follows what was installed, not the locale: a French locale without a French file gets German
  // Qt texts.
  const QLocale windowLanguage = languageInstalled_ ? locale : QLocale(QLocale::German, QLocale::Germany);
  if (qtTexts_.load(windowLanguage, QStringLiteral("qtbase"), QStringLiteral("_"),
                    QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    qtTextsInstalled_ = QCoreApplication::installTranslator(&qtTexts_);
}

Translations::~Translations() {
  if (qtTextsInstalled_) QCoreApplication::removeTranslator(&qtTexts_);
  if (languageInstalled_) QCoreApplication::removeTranslator(&language_);
  if (platformInstalled_) QCoreApplication::removeTranslator(&platformWording_);
}

}  // namespace korventa
