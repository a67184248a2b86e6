#pragma once
// Puts the pieces of one clipboard text back together, bounded: at most clipboard::maxTextBytes of
// UTF-8 held, at most clipboard::maxParts pieces, one transfer at a time. Pieces arrive in order on the
// data channel; a piece of another transfer starts over (the sender gave up on the earlier one), a gap
// or a repeated piece drops the transfer.

#include "clipboard/ClipboardMessage.h"

#include <QString>

#include <optional>

namespace korventa {

class ClipboardReassembly {
 public:
  enum class Outcome { incomplete, complete, tooLarge, dropped };
  struct Result {
    Outcome outcome = Outcome::incomplete;
    QString text;  // the whole text when complete
  };

  Result add(const ClipboardPiece& piece);
  void reset();

 private:
  struct Transfer {
    qint64 number = 0;
    int parts = 0;
    int next = 0;
    qint64 bytes = 0;
    QString text;
  };
  std::optional<Transfer> current_;
  // A transfer refused or dropped: its remaining pieces are ignored without a second refusal.
  std::optional<qint64> abandoned_;
};

}  // namespace korventa
