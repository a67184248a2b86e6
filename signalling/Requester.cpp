/*
 * Reduces the names in a connection request to text that is fit for display. readRequester()
 * chooses between the verified and the typed keys and passes each string it uses through
 * cleanRequesterName(), which walks the text by code point, then collapses white space and cuts
 * the length. A value that is not a string counts as an empty name.
 */
#include "signalling/Requester.h"

#include <QChar>
#include <QJsonValue>

namespace korventa {

namespace {

bool isHidden(char32_t codePoint) {
  switch (QChar::category(codePoint)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_NotAssigned:
      return true;
    default:
      return false;
  }
}

bool isSeparatorOfLines(char32_t codePoint) {
  const QChar::Category category = QChar::category(codePoint);
  return category == QChar::Separator_Line || category == QChar::Separator_Paragraph;
}

QString stringAt(const QJsonObject& object, QLatin1StringView key) {
  const QJsonValue value = object.value(key);
  return value.isString() ? value.toString() : QString();
}

}  // namespace

QString cleanRequesterName(const QString& raw) {
  QString kept;
  kept.reserve(raw.size());
  for (qsizetype i = 0; i < raw.size(); ++i) {
    const QChar unit = raw.at(i);
    const bool paired = unit.isHighSurrogate() && i + 1 < raw.size() && raw.at(i + 1).isLowSurrogate();
    const char32_t codePoint = paired ? QChar::surrogateToUcs4(unit, raw.at(i + 1)) : unit.unicode();
    // White space is tested first because tabs and line breaks are control characters too:
    // isHidden() would drop them and join "Anna\nBerg" into "AnnaBerg".
    if (QChar::isSpace(codePoint) || isSeparatorOfLines(codePoint)) kept.append(u' ');
    else if (!isHidden(codePoint)) kept.append(paired ? raw.mid(i, 2) : QString(unit));
    if (paired) ++i;
  }
  kept = kept.simplified();
  if (kept.size() > kMaxRequesterNameLength) {
    kept.truncate(kMaxRequesterNameLength);
    // With 63 letters and an emoji the text has 65 units; the cut at 64 leaves half the emoji,
    // which is dropped to give 63.
    if (kept.back().isHighSurrogate()) kept.chop(1);
    // The cut can fall right after a space, which would otherwise stay at the end.
    kept = kept.trimmed();
  }
  return kept;
}

Requester readRequester(const QJsonObject& request) {
  const QJsonValue verified = request.value(QLatin1StringView("verified"));
  if (verified.isBool() && verified.toBool()) {
    const QString name = cleanRequesterName(stringAt(request, QLatin1StringView("verifiedName")));
    if (!name.isEmpty()) {
      return {name, cleanRequesterName(stringAt(request, QLatin1StringView("verifiedOrganisation"))), true};
    }
  }
  return {cleanRequesterName(stringAt(request, QLatin1StringView("supporter"))), {}, false};
}

}  // namespace korventa
