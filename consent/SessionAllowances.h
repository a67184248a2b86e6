#pragma once
// What the person lets the supporter do in a running remote session: control the mouse and keyboard, share
// the clipboard, move files. Each is a switch on the connected screen; its starting state is a setting
// (SupportSettings). The supporter learns the current state on every data channel that opens and after
// every change:
//
//   {"kind":"allowed","control":true,"clipboard":false,"files":true}
//
// Every message on the data channel in either direction is governed by at most one switch, by its kind:
// the input kinds (input/RemoteInput.h) by control, "clipboard" and "clipboardRefused" by clipboard, every
// kind that begins with "file" by files; the others (notices, displays, chat, this announcement) by none.
// A message whose switch is off is dropped. Pure functions.

#include <QJsonObject>
#include <QString>

#include <optional>

namespace korventa {

struct SessionAllowances {
  bool control = true;
  bool clipboard = true;
  bool files = true;

  friend bool operator==(const SessionAllowances&, const SessionAllowances&) = default;
};

namespace allowances {

inline const QString kind = QStringLiteral("allowed");

enum class Switch { control, clipboard, files };

// The switch that governs messages of `kind`; nullopt when none does.
std::optional<Switch> governingSwitch(const QString& kind);
// Whether a message of `kind` may pass with the switches as they are.
bool permits(const SessionAllowances& allowed, const QString& kind);
// The announcement of the switches to the supporter.
QJsonObject announcement(const SessionAllowances& allowed);

}  // namespace allowances

}  // namespace korventa
