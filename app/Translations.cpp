/*
 * Loads two catalogues from the resources and installs each only if it loaded; the flags let the
 * destructor remove just those. An application object must exist first.
 */
#include "app/Translations.h"

#include <QCoreApplication>

namespace korventa {

Translations::Translations(const QLocale& locale) {
  if (platformWording_.load(QStringLiteral(":/korventa/i18n/platform-linux.qm")))
    platformInstalled_ = QCoreApplication::installTranslator(&platformWording_);
  // For de_AT this tries korventa-support_de_AT.qm and then shorter names such as
  // korventa-support_de.qm.
  if (language_.load(locale, QStringLiteral("korventa-support"), QStringLiteral("_"),
                     QStringLiteral(":/korventa/i18n")))
    languageInstalled_ = QCoreApplication::installTranslator(&language_);
}

Translations::~Translations() {
  if (languageInstalled_) QCoreApplication::removeTranslator(&language_);
  if (platformInstalled_) QCoreApplication::removeTranslator(&platformWording_);
}

}  // namespace korventa
