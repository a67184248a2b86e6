#pragma once
// The chat's messages on the supporter's data channel, both directions:
//
//   {"kind":"chat","text":"…"}                                   one message, plain text
//   {"kind":"chatRefused","reason":"tooLarge","limit":4096}      the other side did not take one
//
// A text is at most maxTextBytes of UTF-8 and holds something besides white space. Nothing in it is ever
// read as markup or a link: both sides show it as plain text. Pure functions.

#include <QJsonObject>
#include <QString>

#include <optional>

namespace korventa::chat {

inline constexpr qsizetype maxTextBytes = 4096;
inline const QString kind = QStringLiteral("chat");
inline const QString refusedKind = QStringLiteral("chatRefused");
inline const QString tooLarge = QStringLiteral("tooLarge");

enum class TextCheck { ok, empty, tooLarge };

// Whether `text` may be sent or shown as one message.
TextCheck checkText(const QString& text);

// What a "chat" message of the other side says.
struct Decoded {
  TextCheck check = TextCheck::ok;
  QString text;  // set when check is ok
};
// nullopt: not a "chat" message at all, or one without a string "text". Extra keys are ignored.
std::optional<Decoded> decode(const QJsonObject& message);

QJsonObject message(const QString& text);
QJsonObject refusal();

}  // namespace korventa::chat
