// Every fixed text of the window goes through Qt's translation with its German text as the key, the
// incoming message is one text with one placeholder, and values from the session are never translated.
// A translator that marks every text it is asked for shows which texts went through it.
#include "tests/app/ViewFixture.h"

#include <QFile>
#include <QSet>
#include <QTranslator>
#include <QXmlStreamReader>

namespace korventa::test {
namespace {

using Phase = FakeSupportSession::Phase;

class MarkingTranslator : public QTranslator {
 public:
  QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                    int /*n*/) const override {
    const QString key = QString::fromUtf8(sourceText);
    asked.insert({QString::fromUtf8(context), key});
    if (key == QStringLiteral("%1 möchte deinen Mac fernsteuern.")) return QStringLiteral("Anfrage von %1");
    return QStringLiteral("«") + key + QStringLiteral("»");
  }
  bool isEmpty() const override { return false; }

  mutable QSet<std::pair<QString, QString>> asked;  // (context, key)
};

// The (context, key) pairs of the translation template that translators start from.
QSet<std::pair<QString, QString>> templateEntries() {
  QSet<std::pair<QString, QString>> entries;
  QFile file(QStringLiteral(KORVENTA_SOURCE_DIR "/app/i18n/korventa-support.ts"));
  if (!file.open(QIODevice::ReadOnly)) return entries;
  QXmlStreamReader xml(&file);
  QString context;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement() && xml.name() == QLatin1String("name")) context = xml.readElementText();
    if (xml.isStartElement() && xml.name() == QLatin1String("source"))
      entries.insert({context, xml.readElementText()});
  }
  return entries;
}

struct TranslationCase {
  const char* name;
  bool granted;
  Phase phase;
  bool sessionRunning;
  QString supporter;
  QStringList fixedTexts;  // the screen's fixed texts (keys); each must show translated
};

class SupportViewTranslation : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
  }
  void TearDown() override {
    ViewFixture::TearDown();
    QCoreApplication::removeTranslator(&translator);
  }
  MarkingTranslator translator;
};

TEST_F(SupportViewTranslation, FixedTextsAreTranslatedAndSessionValuesShownAsTheyAre) {
  session.setStatus(QStringLiteral("registering"));
  showWindow();
  EXPECT_EQ(w()->title(), "«Korventa Support»");

  const QString header = QStringLiteral("«Korventa Support»");
  const std::vector<TranslationCase> cases = {
      {"permissions", false, Phase::ready, false, {},
       {"Berechtigungen erteilen",
        "Damit ein Supporter helfen kann, braucht Korventa Support einmalig diese Freigaben:", "Öffnen",
        "Erneut prüfen"}},
      {"connecting", true, Phase::connecting, false, {}, {}},
      {"ready", true, Phase::ready, false, {},
       {"Bereit für Verbindung", "Geräte-ID", "Sicherheitscode", "wird regelmäßig erneuert",
        "Nenne deinem Supporter diese ID und den Code. Du musst die Verbindung anschließend bestätigen."}},
      {"incoming-named", true, Phase::incoming, false, QStringLiteral("Alice"),
       {"Verbindung zulassen?", "Ablehnen", "Zulassen"}},
      {"incoming-anonymous", true, Phase::incoming, false, {},
       {"Verbindung zulassen?", "Ein Supporter möchte sich verbinden.", "Ablehnen", "Zulassen"}},
      {"connected", true, Phase::connected, true, QStringLiteral("Alice"),
       {"Supporter verbunden", "Dein Bildschirm wird gerade übertragen und kann ferngesteuert werden.",
        "Verbindung beenden"}},
  };
  for (const TranslationCase& c : cases) {
    SCOPED_TRACE(c.name);
    session.setSessionRunning(false);
    session.setScreenGranted(c.granted);
    session.setSupporter(c.supporter);
    session.setPhase(c.phase);
    session.setSessionRunning(c.sessionRunning);
    grab(w());
    // Values from the session, and the permission rows' names of system settings, show as they are.
    const QSet<QString> verbatim = {session.deviceId(), session.code(),
                                    session.supporter(), "Bildschirmaufnahme", "Bedienungshilfen",
                                    "Eingabeüberwachung", "Anfrage von Alice"};
    const QStringList texts = visibleTexts(w());
    for (const QString& text : texts) {
      const bool translated = text.startsWith(u'«') && text.endsWith(u'»');
      EXPECT_TRUE(translated || verbatim.contains(text)) << "not translated: " << text.toStdString();
      if (translated) EXPECT_FALSE(verbatim.contains(text.mid(1, text.size() - 2)));
    }
    EXPECT_TRUE(texts.contains(header));
    for (const QString& fixed : c.fixedTexts)
      EXPECT_TRUE(texts.contains("«" + fixed + "»")) << fixed.toStdString();
    EXPECT_EQ(texts.contains("Anfrage von Alice"), c.phase == Phase::incoming && !c.supporter.isEmpty());
  }

  // Every text the window asked for is in the translation template.
  const auto entries = templateEntries();
  ASSERT_FALSE(entries.isEmpty());
  for (const auto& asked : translator.asked) {
    if (asked.first.isEmpty() || asked.first.startsWith('Q')) continue;  // Qt's own texts
    EXPECT_TRUE(entries.contains(asked)) << "missing in korventa-support.ts: " << asked.first.toStdString()
                                         << " / " << asked.second.toStdString();
  }
}

}  // namespace
}  // namespace korventa::test
