#pragma once
// The clipboard's messages on the supporter's data channel, both directions:
//
//   {"kind":"clipboard","text":"…"}                                   one piece
//   {"kind":"clipboard","text":"…","transfer":7,"part":0,"parts":3}   one piece of a longer text
//   {"kind":"clipboardRefused","reason":"tooLarge","limit":1048576}   the other side did not take it
//
// A text of at most `maxTextBytes` UTF-8 bytes travels in pieces of at most `maxPieceUnits` UTF-16 code
// units (a surrogate pair is never split), sent in order under one transfer number; a piece encodes to
// at most ~48 KiB of JSON, below what every peer's data channel takes in one message (webrtcbin and
// Chromium 64 KiB and more). Pure functions; no Qt event loop needed.

#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

namespace korventa {

namespace clipboard {

inline constexpr qsizetype maxTextBytes = 1024 * 1024;
inline constexpr qsizetype maxPieceUnits = 8192;
// A text within the limit never needs more pieces: every UTF-16 code unit is at least one UTF-8 byte,
// and a piece is one unit short at most (where it would split a surrogate pair).
inline constexpr int maxParts = int(maxTextBytes / (maxPieceUnits - 1)) + 1;

inline const QString kind = QStringLiteral("clipboard");
inline const QString refusedKind = QStringLiteral("clipboardRefused");
// The text sent to this side is over the limit.
inline const QString tooLarge = QStringLiteral("tooLarge");
// The person copied a text over the limit; it was not sent.
inline const QString copiedTooLarge = QStringLiteral("copiedTooLarge");

}  // namespace clipboard

// One "clipboard" message as read.
struct ClipboardPiece {
  QString text;
  qint64 transfer = 0;
  int part = 0;
  int parts = 1;

  bool operator==(const ClipboardPiece&) const = default;
};

// Reads a "clipboard" message: "text" a string of at most maxPieceUnits; "transfer" (a whole number
// 0…2^53), "part" and "parts" (whole numbers, 0 ≤ part < parts) either all absent — one piece — or all
// present. Extra keys are ignored. Anything else (another kind, wrong types, a piece too long) gives
// nullopt. `parts` may exceed maxParts: that transfer is refused as too large, not dropped unread.
std::optional<ClipboardPiece> readClipboardPiece(const QJsonObject& message);

// The messages that carry `text` under `transfer`: one without transfer keys when it fits in a piece.
std::vector<QJsonObject> clipboardMessages(const QString& text, qint64 transfer);

// {"kind":"clipboardRefused","reason":<reason>,"limit":maxTextBytes}, with "bytes" when known.
QJsonObject clipboardRefusal(const QString& reason, std::optional<qint64> bytes = std::nullopt);

}  // namespace korventa
