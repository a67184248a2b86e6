#pragma once
// The window's translations. Its German texts are the keys (qsTr), and where a key names the Mac this
// computer is called by the wording of the platform: on Linux "deinen Computer". While the object lives it
// installs that wording, and above it the translation for the user's language when one is built in, which
// Qt then asks first.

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

 private:
  QTranslator platformWording_;
  QTranslator language_;
  bool platformInstalled_ = false;
  bool languageInstalled_ = false;
};

}  // namespace korventa
