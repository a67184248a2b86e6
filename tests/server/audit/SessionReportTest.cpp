// The bounds of the agent's "session-report": what the server keeps, and every way a report is refused.
#include "server/audit/SessionReport.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace korventa::server {
namespace {

// Checks readSessionReport(), which turns an agent's message into the fixed form that is stored,
// or returns nothing if any field is out of bounds. The helpers build a valid message, and each
// case changes one part of it, so a refusal can be put down to that part. One test compares the
// whole kept form, the other walks along the limits from both sides.
const QString kHash = QString(64, u'0') ;

// The parameters are QJsonValue and not QString or a number so that a case can pass the wrong
// type, such as a name of 5 or a size of "12".
QJsonObject file(const QJsonValue& name = "Rechnung.pdf", const QJsonValue& size = 1024,
                 const QJsonValue& sha = kHash, const QJsonValue& direction = "toPerson") {
  return {{"direction", direction}, {"name", name}, {"size", size}, {"sha256", sha}};
}

// Fields in extra are added to the two that each message has, and replace them if the keys are the
// same.
QJsonObject report(const QJsonObject& extra) {
  QJsonObject m{{"type", "session-report"}, {"sessionId", "s"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) m.insert(it.key(), it.value());
  return m;
}

QJsonArray files(int n) {
  QJsonArray list;
  for (int i = 0; i < n; ++i) list.append(file(QStringLiteral("f%1").arg(i)));
  return list;
}

TEST(SessionReport, KeepsAWellFormedReportInItsFixedForm) {
  // Leaves out some counts and adds keys the server does not know, to show what becomes of both.
  const QJsonObject m = report({{"files", QJsonArray{file(), file("Ä ö.txt", 0, QString(64, u'f'), "fromPerson")}},
                                {"filesOmitted", 3},
                                {"clipboard", QJsonObject{{"toPerson", QJsonObject{{"count", 2}, {"bytes", 40}}},
                                                          {"fromPerson", QJsonObject{{"count", 1}}},
                                                          {"text", "never kept"}}},
                                {"chat", QJsonObject{{"fromPerson", 5}}},
                                {"somethingNew", true}});
  const std::optional<QJsonObject> kept = readSessionReport(m);
  ASSERT_TRUE(kept);
  // Missing counts are filled in with 0, such as the clipboard's bytes and the chat's toPerson.
  // Whatever is not part of the form is dropped without refusing the report: type, sessionId, the
  // clipboard's text and somethingNew.
  const QJsonObject expected{
      {"files", QJsonArray{file(), file("Ä ö.txt", 0, QString(64, u'f'), "fromPerson")}},
      {"filesOmitted", 3},
      {"clipboard", QJsonObject{{"toPerson", QJsonObject{{"count", 2}, {"bytes", 40}}},
                                {"fromPerson", QJsonObject{{"count", 1}, {"bytes", 0}}}}},
      {"chat", QJsonObject{{"toPerson", 0}, {"fromPerson", 5}}}};
  EXPECT_EQ(*kept, expected);
  // Nothing at all moved: an empty report is still a report.
  EXPECT_EQ(readSessionReport(report({}))->value("files").toArray().size(), 0);
}

TEST(SessionReport, RefusesEveryFieldOutOfItsBounds) {
  const QString longest = QString(255, u'a');
  // The limit counts UTF-8 bytes, not characters: 127 times two bytes plus one is 255 in only 128
  // characters. One more "ä" makes 257 bytes but 129 characters, which a limit on characters would
  // let through.
  const QString longestUtf8 = QString(127, u'ä') + u'a';  // 255 bytes
  struct Case {
    const char* what;
    QJsonObject extra;
    bool kept;
  };
  // The size just over the limit is 2^54, because 2^53 + 1 has no exact double and would round
  // back to the allowed 2^53. Counts have a lower limit, 2^31 - 1, and there the next whole
  // number, 2147483648, can be tested directly.
  const Case cases[] = {
      {"64 files", {{"files", files(64)}}, true},
      {"65 files", {{"files", files(65)}}, false},
      {"files not a list", {{"files", QJsonObject{}}}, false},
      {"a file not an object", {{"files", QJsonArray{1}}}, false},
      {"name of 255 bytes", {{"files", QJsonArray{file(longest)}}}, true},
      {"name of 255 bytes in UTF-8", {{"files", QJsonArray{file(longestUtf8)}}}, true},
      {"name of 256 bytes", {{"files", QJsonArray{file(longest + u'a')}}}, false},
      {"name of 257 bytes in UTF-8", {{"files", QJsonArray{file(longestUtf8 + u'ä')}}}, false},
      {"empty name", {{"files", QJsonArray{file("")}}}, false},
      {"name with a line feed", {{"files", QJsonArray{file("a\nb")}}}, false},
      {"name with a C1 control", {{"files", QJsonArray{file(QStringLiteral("a\u0085b"))}}}, false},
      {"name not a string", {{"files", QJsonArray{file(5)}}}, false},
      {"size 2^53", {{"files", QJsonArray{file("a", 9007199254740992.0)}}}, true},
      {"size over 2^53", {{"files", QJsonArray{file("a", 18014398509481984.0)}}}, false},
      {"negative size", {{"files", QJsonArray{file("a", -1)}}}, false},
      {"fractional size", {{"files", QJsonArray{file("a", 1.5)}}}, false},
      {"size as text", {{"files", QJsonArray{file("a", "12")}}}, false},
      {"hash in capitals", {{"files", QJsonArray{file("a", 1, QString(64, u'A'))}}}, false},
      {"hash too short", {{"files", QJsonArray{file("a", 1, QString(63, u'a'))}}}, false},
      {"hash not hex", {{"files", QJsonArray{file("a", 1, QString(64, u'g'))}}}, false},
      {"unknown direction", {{"files", QJsonArray{file("a", 1, kHash, "sideways")}}}, false},
      {"filesOmitted negative", {{"filesOmitted", -1}}, false},
      {"count over 2^31-1", {{"chat", QJsonObject{{"toPerson", 2147483648.0}}}}, false},
      {"count 2^31-1", {{"chat", QJsonObject{{"toPerson", 2147483647.0}}}}, true},
      {"chat not an object", {{"chat", 3}}, false},
      {"chat count as text", {{"chat", QJsonObject{{"toPerson", "3"}}}}, false},
      {"clipboard direction not an object", {{"clipboard", QJsonObject{{"toPerson", 3}}}}, false},
      {"clipboard bytes fractional", {{"clipboard", QJsonObject{{"toPerson", QJsonObject{{"bytes", 0.5}}}}}}, false},
  };
  // One bad field refuses the whole report; nothing is cut down or kept in part.
  for (const Case& c : cases) EXPECT_EQ(readSessionReport(report(c.extra)).has_value(), c.kept) << c.what;
}

}  // namespace
}  // namespace korventa::server
