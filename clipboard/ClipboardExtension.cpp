/*
 * Carries clipboard text both ways while send_ is set. Incoming pieces pass from handle() through
 * reassembly_ to the clipboard; local changes arrive through the onChanged hook and leave as
 * pieces or as a refusal. Both paths share lastExchanged_, which keeps a text from echoing back to
 * its sender.
 */
#include "clipboard/ClipboardExtension.h"

#include "platform/Clipboard.h"

#include <utility>

namespace korventa {

ClipboardExtension::ClipboardExtension(std::shared_ptr<Clipboard> clipboard) : clipboard_(std::move(clipboard)) {}

ClipboardExtension::~ClipboardExtension() {
  // The hook captures this, and the shared clipboard may outlive this object, so a later change
  // would otherwise call into a destroyed extension.
  if (clipboard_) clipboard_->onChanged = nullptr;
}

void ClipboardExtension::begin(SendToSupporter send) {
  send_ = std::move(send);
  reassembly_.reset();
  lastExchanged_.reset();
  channelOpen_ = false;
  copiedBeforeChannel_.reset();
  if (clipboard_) clipboard_->onChanged = [this] { clipboardChanged(); };
}

void ClipboardExtension::channelOpened() {
  if (!send_) return;
  channelOpen_ = true;
  if (!copiedBeforeChannel_) return;
  const QString text = std::move(*copiedBeforeChannel_);
  copiedBeforeChannel_.reset();
  sendCopied(text);
}

void ClipboardExtension::end() {
  if (clipboard_) clipboard_->onChanged = nullptr;
  send_ = nullptr;
  reassembly_.reset();
  lastExchanged_.reset();
  channelOpen_ = false;
  copiedBeforeChannel_.reset();
}

bool ClipboardExtension::handle(const QJsonObject& message) {
  if (message.value(QLatin1String("kind")).toString() != clipboard::kind) return false;
  if (!send_) return true;
  const auto piece = readClipboardPiece(message);
  if (!piece) return true;
  ClipboardReassembly::Result result = reassembly_.add(*piece);
  switch (result.outcome) {
    case ClipboardReassembly::Outcome::complete: takeSupporterText(result.text); break;
    case ClipboardReassembly::Outcome::tooLarge: send_(clipboardRefusal(clipboard::tooLarge)); break;
    case ClipboardReassembly::Outcome::incomplete:
    case ClipboardReassembly::Outcome::dropped: break;
  }
  return true;
}

void ClipboardExtension::takeSupporterText(const QString& text) {
  if (!clipboard_) return;
  // Has to precede setText(): a clipboard that reports the change from inside that call would
  // otherwise have the supporter's own text sent back by clipboardChanged().
  lastExchanged_ = text;
  clipboard_->setText(text);
  if (onTextMoved) onTextMoved(true, text.toUtf8().size());
}

void ClipboardExtension::clipboardChanged() {
  if (!send_ || !clipboard_) return;
  const std::optional<QString> text = clipboard_->text();
  if (!text || text->isEmpty() || text == lastExchanged_) return;
  lastExchanged_ = *text;
  if (!channelOpen_) {
    copiedBeforeChannel_ = *text;  // nobody to send it to yet
    return;
  }
  sendCopied(*text);
}

void ClipboardExtension::sendCopied(const QString& text) {
  const qint64 bytes = text.toUtf8().size();
  // The limit counts UTF-8 bytes, not QString units: 400,000 "€" make 1,200,000 bytes, over
  // 1,048,576, and are refused.
  if (bytes > clipboard::maxTextBytes) {
    send_(clipboardRefusal(clipboard::copiedTooLarge, bytes));
    return;
  }
  // begin() does not reset nextTransfer_, so transfer numbers keep rising from one session to the
  // next.
  for (const QJsonObject& message : clipboardMessages(text, nextTransfer_++)) send_(message);
  if (onTextMoved) onTextMoved(false, bytes);
}

}  // namespace korventa
