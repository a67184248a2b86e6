/*
 * Translates between the JSON text of one input message and a RemoteInput value. Decoding goes
 * from the outside in: valid JSON object, known kind, then each field with its type, and the first
 * failure ends it with nullopt. Encoding writes the same keys from the same kind table, so both
 * directions share one spelling of the kinds. Only form is checked here; the range of coordinates
 * and whether a key name exists are left to whoever uses the value.
 */
#include "input/RemoteInput.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <array>
#include <utility>

namespace korventa {

namespace {

using Kind = RemoteInput::Kind;

// Read in both directions, so a new Kind needs a row here and a larger array size. Without its
// row, decode() would refuse the kind and encode() would write it as "move".
constexpr std::array<std::pair<Kind, const char*>, 11> kKindNames{{
    {Kind::move, "move"},
    {Kind::click, "click"},
    {Kind::rightClick, "rightClick"},
    {Kind::doubleClick, "doubleClick"},
    {Kind::dragStart, "dragStart"},
    {Kind::dragMove, "dragMove"},
    {Kind::dragEnd, "dragEnd"},
    {Kind::scroll, "scroll"},
    {Kind::text, "text"},
    {Kind::key, "key"},
    {Kind::middleClick, "middleClick"},
}};

std::optional<Kind> kindFromName(const QString& name) {
  for (const auto& [kind, text] : kKindNames) {
    if (name == QLatin1String(text)) return kind;  // exact, case included
  }
  return std::nullopt;
}

const char* nameOfKind(Kind kind) {
  for (const auto& [k, text] : kKindNames) {
    if (k == kind) return text;
  }
  return "move";
}

// Returns false and leaves `out` untouched when the value is not a JSON number; "0.5" in quotes is
// refused, 0.5 is taken.
bool readNumber(const QJsonObject& object, const char* key, double& out) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (!value.isDouble()) return false;  // absent, null, string, bool, ... are all refused
  out = value.toDouble();
  return true;
}

bool readBool(const QJsonObject& object, const char* key, bool& out) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (!value.isBool()) return false;
  out = value.toBool();
  return true;
}

// Absent or null: no value. A string: its value. Anything else: the message is refused.
bool readOptionalString(const QJsonObject& object, const char* key, std::optional<QString>& out) {
  const QJsonValue value = object.value(QLatin1String(key));
  // Resetting matters for a reused `out`: no earlier value survives. An empty string is different
  // from null and stays present as an empty value.
  if (value.isUndefined() || value.isNull()) {
    out.reset();
    return true;
  }
  if (!value.isString()) return false;
  out = value.toString();
  return true;
}

}  // namespace

std::optional<RemoteInput> RemoteInput::decode(const QByteArray& bytes) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  // An array is valid JSON too, so a successful parse alone does not prove there is an object to
  // read.
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();

  const QJsonValue kindValue = object.value(QLatin1String("kind"));
  if (!kindValue.isString()) return std::nullopt;
  const std::optional<Kind> kind = kindFromName(kindValue.toString());
  if (!kind) return std::nullopt;

  // Filled locally and returned only at the end, so a caller never sees a half-read message.
  RemoteInput input;
  input.kind = *kind;
  // All four numbers are required for every kind, even where they mean nothing: a "key" message
  // without "dx" is refused whole.
  if (!readNumber(object, "x", input.x) || !readNumber(object, "y", input.y) ||
      !readNumber(object, "dx", input.dx) || !readNumber(object, "dy", input.dy)) {
    return std::nullopt;
  }
  if (!readOptionalString(object, "text", input.text) ||
      !readOptionalString(object, "keyName", input.keyName)) {
    return std::nullopt;
  }
  // Unlike the two strings, the modifiers have no absent state; a missing one is not taken as
  // false.
  if (!readBool(object, "command", input.command) || !readBool(object, "option", input.option) ||
      !readBool(object, "controlKey", input.controlKey) || !readBool(object, "shift", input.shift)) {
    return std::nullopt;
  }
  return input;
}

bool RemoteInput::isInputKind(const QString& kind) { return kindFromName(kind).has_value(); }

QByteArray RemoteInput::encode() const {
  QJsonObject object;
  object.insert(QLatin1String("kind"), QLatin1String(nameOfKind(kind)));
  object.insert(QLatin1String("x"), x);
  object.insert(QLatin1String("y"), y);
  object.insert(QLatin1String("dx"), dx);
  object.insert(QLatin1String("dy"), dy);
  // Leaving the key out reads back as nullopt in decode(), so absent and empty text remain
  // distinct.
  if (text) object.insert(QLatin1String("text"), *text);
  if (keyName) object.insert(QLatin1String("keyName"), *keyName);
  object.insert(QLatin1String("command"), command);
  object.insert(QLatin1String("option"), option);
  object.insert(QLatin1String("controlKey"), controlKey);
  object.insert(QLatin1String("shift"), shift);
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace korventa
