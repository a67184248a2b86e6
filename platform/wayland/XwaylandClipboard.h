#pragma once
// The desktop's clipboard as an X client of Xwayland sees it: GNOME bridges the X CLIPBOARD selection and
// the Wayland one both ways, and unlike a Wayland client without keyboard focus, an X client may take the
// selection at any time. The portal poster uses it to type characters the keyboard layout lacks: offer
// the character, press Ctrl+V, wait until the focused application has read it, and afterwards put back
// the text the person had on the clipboard.
//
// Only text is kept and put back (UTF8_STRING); a clipboard that held something else (an image, files) is
// left empty afterwards. The offered characters pass through the clipboard, where a clipboard manager
// may see them. Main thread only; the X connection's events are read from the Qt event loop.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace korventa {

class XwaylandClipboard {
 public:
  // `displayName` empty: DISPLAY.
  explicit XwaylandClipboard(const QByteArray& displayName = {});
  ~XwaylandClipboard();
  XwaylandClipboard(const XwaylandClipboard&) = delete;
  XwaylandClipboard& operator=(const XwaylandClipboard&) = delete;

  bool isOpen() const;

  // The clipboard's text now (asks its owner; nullopt when it holds no text or does not answer in time).
  std::optional<QString> readText(std::chrono::milliseconds timeout = std::chrono::milliseconds(500));
  // Takes the clipboard with `text`; false when the X server refused it.
  bool offer(const QString& text);
  // Gives up the clipboard (it is then empty).
  void release();
  // How often a client has read the offered text since the last offer().
  int readsSinceOffer() const;
  // Serves requests until the offered text has been read once or `timeout` passed; true when it was read.
  bool waitUntilRead(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korventa
