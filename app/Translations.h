#pragma once
// The window's translations. Its German texts are the keys (qsTr), and where a key names the Mac this
// computer is called by the wording of the platform: on Linux "deinen Computer". While the object lives it
// installs that wording, and above it the translation for the user's language when one is built in, which
// Qt then asks first. Qt's own texts (the file dialog, its buttons) are translated to the window's language
// too: Qt's translations of that language from Qt's translations folder (Debian package
// qt6-translations-l10n), German when the window speaks German.

#include <QLocale>
#include <QTranslator>

namespace korventa {

class Translations {
 public:
  explicit Translations(const QLocale& locale = QLocale());
  ~Translations();
  Translations(const Translations&) = delete;
  Translations& operator=(const Translations&) = delete;

  // Whether a translation for the locale's language was found and installed.
  bool hasLanguage() const { return languageInstalled_; }
  // Whether Qt's own translations for the window's language were found and installed.
  bool hasQtTexts() const { return qtTextsInstalled_; }

 private:
  QTranslator platformWording_;
  QTranslator language_;
  QTranslator qtTexts_;
  bool platformInstalled_ = false;
  bool languageInstalled_ = false;
  bool qtTextsInstalled_ = false;
};

}  // namespace korventa
