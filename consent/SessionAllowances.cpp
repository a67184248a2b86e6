/*
 * Finds the switch that governs a message kind, looks up whether it is on, and builds the message
 * that reports all three switches.
 */
#include "consent/SessionAllowances.h"

#include "clipboard/ClipboardMessage.h"
#include "input/RemoteInput.h"

namespace korventa::allowances {

std::optional<Switch> governingSwitch(const QString& kind) {
  if (RemoteInput::isInputKind(kind)) return Switch::control;
  if (kind == clipboard::kind || kind == clipboard::refusedKind) return Switch::clipboard;
  // Being a prefix test, this puts a new kind that starts with "file" under the files switch
  // without a change here.
  if (kind.startsWith(QLatin1String("file"))) return Switch::files;
  return std::nullopt;
}

bool permits(const SessionAllowances& allowed, const QString& kind) {
  const std::optional<Switch> governing = governingSwitch(kind);
  // A kind that no switch governs passes even with all three off.
  if (!governing) return true;
  switch (*governing) {
    case Switch::control: return allowed.control;
    case Switch::clipboard: return allowed.clipboard;
    case Switch::files: return allowed.files;
  }
  return false;
}

QJsonObject announcement(const SessionAllowances& allowed) {
  return QJsonObject{
      {QStringLiteral("kind"), kind},
      {QStringLiteral("control"), allowed.control},
      {QStringLiteral("clipboard"), allowed.clipboard},
      {QStringLiteral("files"), allowed.files},
  };
}

}  // namespace korventa::allowances
