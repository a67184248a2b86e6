/*
 * Builds the JSON notices for the supporter about input that was not carried out: characters that
 * could not be typed, a watch-only session, and a locked or unlocked screen. Each notice carries
 * the shared kind, a code, the details as separate fields, and the same finished sentence in
 * German and English. The functions keep no state and send nothing; the caller passes the object
 * on.
 */
#include "session/SupporterNotice.h"

#include <algorithm>

namespace korventa::supporternotice {

namespace {

// Where the character that starts at `index` ends.
qsizetype nextCharacter(const QString& text, qsizetype index) {
  // The size check comes first because at() must not read past the end. A surrogate without its
  // partner counts as one character, so the loops below always advance.
  const bool pair = index + 1 < text.size() && text.at(index).isHighSurrogate() && text.at(index + 1).isLowSurrogate();
  return index + (pair ? 2 : 1);
}

}  // namespace

// Counts code points, not UTF-16 units: "a😀" has size 3 but counts as 2. A combining mark counts
// separately.
qsizetype characterCount(const QString& text) {
  qsizetype count = 0;
  for (qsizetype i = 0; i < text.size(); i = nextCharacter(text, i)) ++count;
  return count;
}

// Never cuts a surrogate pair in half. A shorter text comes back whole, and a limit of 0 or less
// gives an empty one.
QString firstCharacters(const QString& text, qsizetype maxCharacters) {
  qsizetype end = 0;
  for (qsizetype taken = 0; end < text.size() && taken < maxCharacters; ++taken) end = nextCharacter(text, end);
  return text.left(end);
}

QJsonObject untypable(const QString& characters, int count) {
  const QString listed = firstCharacters(characters, maxListedCharacters);
  // The count may exceed the characters handed in, but a lower one is raised to match them: count
  // 1 with "ab" gives 2, and so the plural sentence.
  const int total = std::max(count, static_cast<int>(characterCount(characters)));
  // True when the list was cut or when the count is higher than the characters known: count 5 with
  // "äö" shows "äö …".
  const bool more = total > characterCount(listed);
  const QString list = listed + (more ? QStringLiteral(" …") : QString());
  const QString german = total == 1 ? QStringLiteral("%1 Zeichen konnte auf dem Gerät nicht getippt werden: %2")
                                    : QStringLiteral("%1 Zeichen konnten auf dem Gerät nicht getippt werden: %2");
  const QString english = total == 1 ? QStringLiteral("%1 character could not be typed on the device: %2")
                                     : QStringLiteral("%1 characters could not be typed on the device: %2");
  // The "characters" field stays without the ellipsis. Both placeholders are filled in one arg()
  // call, so a "%1" among the characters is left as it is.
  return QJsonObject{
      {QStringLiteral("kind"), kind},
      {QStringLiteral("code"), untypableCode},
      {QStringLiteral("count"), total},
      {QStringLiteral("characters"), listed},
      {QStringLiteral("de"), german.arg(QString::number(total), list)},
      {QStringLiteral("en"), english.arg(QString::number(total), list)},
  };
}

QJsonObject watchOnly(WatchOnlyReason reason) {
  // Any other reason is reported as "desktop", so a new enum value needs its own branch here.
  const bool byPerson = reason == WatchOnlyReason::personAllowedWatchingOnly;
  const QString german =
      byPerson ? QStringLiteral("Die Person am Gerät hat nur das Zusehen erlaubt: Maus und Tastatur werden nicht "
                                "ausgeführt.")
               : QStringLiteral("Dieses Gerät bietet keine Fernsteuerung an: Du kannst nur zusehen.");
  const QString english =
      byPerson ? QStringLiteral("The person at the device allowed watching only: mouse and keyboard are not "
                                "carried out.")
               : QStringLiteral("This device offers no remote control: you can only watch.");
  return QJsonObject{
      {QStringLiteral("kind"), kind},
      {QStringLiteral("code"), watchOnlyCode},
      {QStringLiteral("reason"), byPerson ? QStringLiteral("person") : QStringLiteral("desktop")},
      {QStringLiteral("de"), german},
      {QStringLiteral("en"), english},
  };
}

// Locking and unlocking share one code; the "locked" field tells them apart. The unlock text does
// not promise input, which still depends on the person's control switch.
QJsonObject screenLocked(bool locked) {
  const QString german = locked ? QStringLiteral("Bildschirm gesperrt — Freigabe pausiert. Maus und Tastatur werden erst "
                                                 "wieder ausgeführt, wenn die Person den Bildschirm entsperrt.")
                                : QStringLiteral("Bildschirm entsperrt — die Freigabe geht weiter.");
  const QString english = locked ? QStringLiteral("Screen locked — sharing paused. Mouse and keyboard are carried out "
                                                  "again once the person unlocks the screen.")
                                 : QStringLiteral("Screen unlocked — sharing goes on.");
  return QJsonObject{
      {QStringLiteral("kind"), kind},
      {QStringLiteral("code"), screenLockedCode},
      {QStringLiteral("locked"), locked},
      {QStringLiteral("de"), german},
      {QStringLiteral("en"), english},
  };
}

}  // namespace korventa::supporternotice
