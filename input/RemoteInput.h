#pragma once
// One action of the supporter (mouse, scroll or keyboard), as it arrives in one JSON message on the
// input data channel.

#include <QByteArray>
#include <QString>

#include <optional>

namespace korventa {

struct RemoteInput {
  enum class Kind {
    move, click, rightClick, doubleClick, dragStart, dragMove, dragEnd, scroll, text, key,
    middleClick,  // an extension: agents that do not know it drop the message
  };

  Kind kind = Kind::move;
  double x = 0;   // fraction of the shared display's width, 0 = left edge
  double y = 0;   // fraction of the shared display's height, 0 = top edge
  double dx = 0;  // horizontal scroll, pixels
  double dy = 0;  // vertical scroll, pixels
  std::optional<QString> text;
  std::optional<QString> keyName;
  // Held modifiers: on "key" the combination; on clicks, drag start and end and scroll they are held
  // around the action (consoles before that sent them false there).
  bool command = false;
  bool option = false;
  bool controlKey = false;
  bool shift = false;

  // Reads one message. Any missing required key, wrong JSON type or unknown kind makes the whole
  // message undecodable (nullopt). Never throws.
  static std::optional<RemoteInput> decode(const QByteArray& bytes);
  // Whether `kind` names one of the input kinds above (other kinds are extensions of the protocol).
  static bool isInputKind(const QString& kind);
  // Writes every key; "text" and "keyName" only when present.
  QByteArray encode() const;

  friend bool operator==(const RemoteInput&, const RemoteInput&) = default;
};

}  // namespace korventa
