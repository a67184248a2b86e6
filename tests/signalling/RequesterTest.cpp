// Who asks, as the agent reads it from a "connection-request": only a name the server says it checked
// counts as checked, and no name reaches the window with characters that hide or reorder text.
#include "signalling/Requester.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <vector>

namespace korventa {
namespace {

struct Row {
  const char* what;
  QJsonObject request;
  Requester expected;
};

std::vector<Row> rows() {
  const QString sixtyFour(64, u'a');
  return {
      {"verified",
       {{"supporter", "Anna"}, {"verified", true}, {"verifiedName", "Anna Berger"},
        {"verifiedOrganisation", "Beispiel GmbH"}},
       {"Anna Berger", "Beispiel GmbH", true}},
      {"verified without an organisation", {{"verified", true}, {"verifiedName", "Anna Berger"}},
       {"Anna Berger", "", true}},
      {"unverified: the typed name", {{"supporter", "Erika"}, {"verified", false}}, {"Erika", "", false}},
      {"an older server: no keys but the typed name", {{"supporter", "Erika"}}, {"Erika", "", false}},
      {"nothing at all", {}, {"", "", false}},
      // Verified names without "verified": true are never taken as checked.
      {"verified keys on an unverified request",
       {{"supporter", "Erika"}, {"verified", false}, {"verifiedName", "Microsoft Sicherheitsteam"},
        {"verifiedOrganisation", "Microsoft"}},
       {"Erika", "", false}},
      {"verified keys without \"verified\"",
       {{"supporter", "Erika"}, {"verifiedName", "Microsoft Sicherheitsteam"}}, {"Erika", "", false}},
      {"\"verified\" as a string", {{"supporter", "Erika"}, {"verified", "true"}, {"verifiedName", "Anna"}},
       {"Erika", "", false}},
      {"\"verified\" as a number", {{"supporter", "Erika"}, {"verified", 1}, {"verifiedName", "Anna"}},
       {"Erika", "", false}},
      {"verified name as a number", {{"supporter", "Erika"}, {"verified", true}, {"verifiedName", 42}},
       {"Erika", "", false}},
      {"verified name missing", {{"supporter", "Erika"}, {"verified", true}}, {"Erika", "", false}},
      {"verified name empty once cleaned",
       {{"supporter", "Erika"}, {"verified", true}, {"verifiedName", QStringLiteral(" \u202E\u200B\t ")}},
       {"Erika", "", false}},
      {"organisation of the wrong type", {{"verified", true}, {"verifiedName", "Anna"}, {"verifiedOrganisation", QJsonObject{}}},
       {"Anna", "", true}},
      {"typed name of the wrong type", {{"supporter", QJsonArray{"Erika"}}}, {"", "", false}},
      // Oversized names are cut, never in the middle of a character.
      {"oversized typed name", {{"supporter", QString(200, u'x')}}, {QString(64, u'x'), "", false}},
      {"oversized verified names",
       {{"verified", true}, {"verifiedName", QString(65, u'n')}, {"verifiedOrganisation", QString(300, u'o')}},
       {QString(64, u'n'), QString(64, u'o'), true}},
      {"cut before a character of two units",
       {{"supporter", QString(63, u'a') + QStringLiteral("\U0001F600b")}}, {QString(63, u'a'), "", false}},
      {"a character of two units inside the limit", {{"supporter", QStringLiteral("Eve \U0001F600")}},
       {QStringLiteral("Eve \U0001F600"), "", false}},
      {"cut where a space falls last", {{"supporter", QString(63, u'a') + QStringLiteral(" bcd")}},
       {QString(63, u'a'), "", false}},
      {"exactly the limit", {{"supporter", sixtyFour}}, {sixtyFour, "", false}},
      // Direction overrides, embeddings, isolates and marks could make "Anna Berger" out of other text
      // or turn it around; zero-width characters hide in look-alikes. All go.
      {"right-to-left override", {{"supporter", QStringLiteral("\u202Erelleb Anna\u202C")}},
       {"relleb Anna", "", false}},
      {"isolates and marks in a verified name",
       {{"verified", true}, {"verifiedName", QStringLiteral("\u2067Anna\u2069 \u200FBerger\u200E")},
        {"verifiedOrganisation", QStringLiteral("Beispiel\u061C GmbH")}},
       {"Anna Berger", "Beispiel GmbH", true}},
      {"zero-width characters and a byte-order mark", {{"supporter", QStringLiteral("Micro\u200Bso\u200Dft\uFEFF")}},
       {"Microsoft", "", false}},
      {"controls go, line breaks become spaces",
       {{"supporter", QStringLiteral("Eve\nAdmin\r\n\u0007\u001B[31m\u2028Team\u2029\u0085x")}},
       {"Eve Admin [31m Team x", "", false}},
      {"white space collapsed", {{"supporter", QStringLiteral("  Erika \t  Muster  ")}}, {"Erika Muster", "", false}},
      {"lone surrogates", {{"supporter", QString(QChar(0xD800)) + "Eve" + QChar(0xDC00)}}, {"Eve", "", false}},
      {"unassigned code point", {{"supporter", QStringLiteral("Eve\U000E0080")}}, {"Eve", "", false}},
      {"markup stays text", {{"supporter", "Eve <b>Admin</b>"}}, {"Eve <b>Admin</b>", "", false}},
  };
}

TEST(RequesterTest, OnlyAServerCheckedNameCountsAsCheckedAndEveryNameIsCleaned) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    const Requester read = readRequester(row.request);
    EXPECT_EQ(read.name.toStdString(), row.expected.name.toStdString());
    EXPECT_EQ(read.organisation.toStdString(), row.expected.organisation.toStdString());
    EXPECT_EQ(read.verified, row.expected.verified);
    // Cleaning is stable: what the agent shows reads the same when it passes through again.
    EXPECT_EQ(cleanRequesterName(read.name), read.name);
    EXPECT_EQ(cleanRequesterName(read.organisation), read.organisation);
  }
}

}  // namespace
}  // namespace korventa
