#pragma once
// Where the supporter's data channels and their messages go, decided without acting on it.
//
// - A channel opened with a label of datachannel::acceptedLabels() that is not open yet is taken: "input"
//   carries input and the extension messages, "files" the file transfers, any other accepted label the
//   extension messages alone; any other label, and a second channel with an open label, is closed as it
//   opens.
// - A message that is no input is an extension message: a JSON object with a string "kind" that names no
//   input kind, at most kMaxSupporterMessageBytes. Two kinds are the screen's own and never reach the
//   session: {"kind":"fullResolution","on":true|false} (at most 256 bytes) and the display choice
//   (DisplaySelection::selectKind, at most DisplaySelection::maxSelectMessageBytes). Anything else is
//   dropped.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <variant>

namespace korventa::channelrouting {

// Larger extension messages are dropped unread (each kind has its own, smaller limits).
inline constexpr qsizetype kMaxSupporterMessageBytes = 4 * 1024 * 1024;
// The supporter's {"kind":"fullResolution","on":true|false}: send the shown area at its own size or at
// most 1920 pixels wide, the default. The display announcement says which ("fullResolution"), so that a
// console offers the choice only to an agent that knows it.
inline constexpr const char* kFullResolutionKind = "fullResolution";
inline constexpr qsizetype kMaxFullResolutionMessageBytes = 256;

enum class ChannelRole { input, files, extensions, unknownLabel, alreadyOpen };

ChannelRole channelRole(const QString& label, const QStringList& openLabels);

struct FullResolution {
  bool on = false;
  friend bool operator==(const FullResolution&, const FullResolution&) = default;
};
struct DisplayChoice {
  QJsonObject message;
  friend bool operator==(const DisplayChoice&, const DisplayChoice&) = default;
};
struct SupporterMessage {
  QJsonObject message;
  friend bool operator==(const SupporterMessage&, const SupporterMessage&) = default;
};
using ExtensionMessage = std::variant<std::monostate, FullResolution, DisplayChoice, SupporterMessage>;

// An extension message (the bytes are no input message); monostate for one to drop.
ExtensionMessage readExtensionMessage(const QByteArray& bytes);

}  // namespace korventa::channelrouting
