#pragma once
// The person's clipboard (the one filled by "Copy", not the primary selection), text only. Runs on the
// main thread.

#include <QString>

#include <functional>
#include <optional>

namespace korventa {

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The clipboard's text; nullopt when it holds no text (nothing, or only an image, files…).
  virtual std::optional<QString> text() = 0;
  // Puts `text` on the clipboard; this program then owns it until someone else copies.
  virtual void setText(const QString& text) = 0;

  // The clipboard changed: someone copied, or setText() took effect.
  std::function<void()> onChanged;
};

}  // namespace korventa
