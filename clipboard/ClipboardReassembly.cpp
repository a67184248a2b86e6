/*
 * Collects pieces in current_ until the expected count is reached, then hands the joined text to
 * the caller. A piece must match both the next index and the part count announced first. After a
 * drop or refusal, abandoned_ remembers the number so that later pieces of it stay silent.
 */
#include "clipboard/ClipboardReassembly.h"

namespace korventa {

ClipboardReassembly::Result ClipboardReassembly::add(const ClipboardPiece& piece) {
  const bool single = piece.parts == 1;
  if (!single && abandoned_ && *abandoned_ == piece.transfer) return {Outcome::incomplete, {}};
  if (single || !current_ || current_->number != piece.transfer) {
    current_.reset();
    abandoned_.reset();
    if (piece.part != 0) {
      abandoned_ = piece.transfer;
      return {Outcome::dropped, {}};
    }
    current_ = Transfer{piece.transfer, piece.parts, 0, 0, {}};
  }
  Transfer& transfer = *current_;
  if (piece.part != transfer.next || piece.parts != transfer.parts) {
    abandoned_ = transfer.number;
    current_.reset();
    return {Outcome::dropped, {}};
  }
  transfer.bytes += piece.text.toUtf8().size();
  // Checked before appending, so the held text never passes the limit; a too large part count is
  // refused at the first piece.
  if (transfer.parts > clipboard::maxParts || transfer.bytes > clipboard::maxTextBytes) {
    abandoned_ = transfer.number;
    current_.reset();
    return {Outcome::tooLarge, {}};
  }
  transfer.text += piece.text;
  if (++transfer.next < transfer.parts) return {Outcome::incomplete, {}};
  Result done{Outcome::complete, std::move(transfer.text)};
  current_.reset();
  return done;
}

void ClipboardReassembly::reset() {
  current_.reset();
  abandoned_.reset();
}

}  // namespace korventa
