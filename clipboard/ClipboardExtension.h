#pragma once
// The clipboard, text only, both ways while a remote session runs: text the supporter sends goes on the
// person's clipboard; text the person copies goes to the supporter. Nothing before begin() or after
// end() — a text copied before the session is never sent — and nothing of the clipboard is logged.
// Texts over clipboard::maxTextBytes are refused with a "clipboardRefused" message to the supporter.
// A text the supporter just set is not sent back when the clipboard reports the change. A text copied
// after the session began but before the supporter's data channel opened is kept (only the newest, only
// until the session ends) and sent when the channel opens.

#include "clipboard/ClipboardReassembly.h"
#include "session/SessionExtension.h"

#include <QString>

#include <functional>

#include <memory>
#include <optional>

namespace korventa {

class Clipboard;

class ClipboardExtension final : public SessionExtension {
 public:
  explicit ClipboardExtension(std::shared_ptr<Clipboard> clipboard);
  ~ClipboardExtension() override;
  ClipboardExtension(const ClipboardExtension&) = delete;
  ClipboardExtension& operator=(const ClipboardExtension&) = delete;

  // Each text that went either way, with its size in bytes of UTF-8 (for the session's report: never
  // the text).
  std::function<void(bool toPerson, qint64 bytes)> onTextMoved;

  void begin(SendToSupporter send) override;
  void channelOpened() override;
  bool handle(const QJsonObject& message) override;
  void end() override;

 private:
  void takeSupporterText(const QString& text);
  void clipboardChanged();
  void sendCopied(const QString& text);

  std::shared_ptr<Clipboard> clipboard_;
  SendToSupporter send_;  // set while a session runs
  ClipboardReassembly reassembly_;
  // The text last carried either way in this session: a change to it is not news for the supporter.
  std::optional<QString> lastExchanged_;
  qint64 nextTransfer_ = 1;
  bool channelOpen_ = false;
  std::optional<QString> copiedBeforeChannel_;  // the newest copy while no channel was open yet
};

}  // namespace korventa
