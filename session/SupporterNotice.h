#pragma once
// The notices the agent sends to the supporter on the data channel (kind "notice"), in German and English:
//   {"kind":"notice","code":"untypable","count":2,"characters":"üß","de":"…","en":"…"}
//     characters of the supporter's typed text that the person's desktop could not type. "characters"
//     lists the first ones (at most maxListedCharacters, never a character cut in half); "count" is all.
//   {"kind":"notice","code":"watchOnly","reason":"person"|"desktop","de":"…","en":"…"}
//     the supporter can watch but not control: the person allowed watching only, or the desktop offers
//     no remote input.
//   {"kind":"notice","code":"screenLocked","locked":true|false,"de":"…","en":"…"}
//     the person's screen locked (the picture shows the lock screen; the supporter's input is not carried
//     out until it is unlocked) or unlocked again.
// A console that does not know the kind ignores it.

#include <QJsonObject>
#include <QString>

namespace korventa::supporternotice {

inline const QString kind = QStringLiteral("notice");
inline const QString untypableCode = QStringLiteral("untypable");
inline const QString watchOnlyCode = QStringLiteral("watchOnly");
inline const QString screenLockedCode = QStringLiteral("screenLocked");
// Characters listed in one notice; the count goes on beyond them.
constexpr qsizetype maxListedCharacters = 64;

enum class WatchOnlyReason {
  none,                       // the supporter can control
  personAllowedWatchingOnly,  // the desktop's dialog was answered without remote interaction
  desktopOffersNoInput,       // the desktop has no remote input to offer
};

// `characters` in the order they were skipped; `count` how many were skipped in all (at least their number).
QJsonObject untypable(const QString& characters, int count);
QJsonObject watchOnly(WatchOnlyReason reason);
QJsonObject screenLocked(bool locked);

// The first `maxCharacters` characters of `text` (a character outside the BMP counts as one and is kept whole).
QString firstCharacters(const QString& text, qsizetype maxCharacters);
// How many characters `text` holds (a surrogate pair counts as one).
qsizetype characterCount(const QString& text);

}  // namespace korventa::supporternotice
