#pragma once
// Types a character that the keyboard layout lacks by pasting it: the character goes onto the desktop's
// clipboard (through Xwayland, see XwaylandClipboard.h), Ctrl+V goes through the portal session, and the
// call returns once the focused application has read the clipboard, so the characters after it keep
// their order. The person's clipboard text is put back once typing has paused for `restoreAfterIdle`.
// Applications that do not paste on Ctrl+V (terminals use Ctrl+Shift+V) never read it: the character
// then counts as not typed.
// Main thread only.

#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace korventa {

class XwaylandClipboard;

class ClipboardPaste {
 public:
  struct Options {
    std::chrono::milliseconds readTimeout{1000};
    std::chrono::milliseconds restoreAfterIdle{1000};
  };

  // `pressCtrlV` sends Ctrl+V to the desktop.
  ClipboardPaste(std::shared_ptr<XwaylandClipboard> clipboard, std::function<void()> pressCtrlV, Options options);
  ~ClipboardPaste();

  // Pastes `character`; true once the focused application has read it.
  bool type(const QString& character);
  // Puts the person's clipboard text back now (also done after the idle time and on destruction).
  void restore();

 private:
  std::shared_ptr<XwaylandClipboard> clipboard_;
  std::function<void()> pressCtrlV_;
  Options options_;
  QTimer restoreTimer_;
  bool saved_ = false;                // the person's clipboard has been read and is to be put back
  std::optional<QString> savedText_;  // what it held (no text: it is left empty)
};

}  // namespace korventa
