/*
 * Borrows the clipboard for a burst of pasted characters. The first type() of a burst saves its
 * text, each call that finds the clipboard open restarts the idle timer, and restore() ends the
 * burst by handing the text back.
 */
#include "platform/wayland/ClipboardPaste.h"

#include "platform/wayland/XwaylandClipboard.h"

#include <utility>

namespace korventa {

ClipboardPaste::ClipboardPaste(std::shared_ptr<XwaylandClipboard> clipboard, std::function<void()> pressCtrlV,
                               Options options)
    : clipboard_(std::move(clipboard)), pressCtrlV_(std::move(pressCtrlV)), options_(options) {
  restoreTimer_.setSingleShot(true);
  restoreTimer_.setInterval(options_.restoreAfterIdle);
  QObject::connect(&restoreTimer_, &QTimer::timeout, [this] { restore(); });
}

ClipboardPaste::~ClipboardPaste() { restore(); }

bool ClipboardPaste::type(const QString& character) {
  if (!clipboard_ || !clipboard_->isOpen()) return false;
  // Only the first character of a burst reads the clipboard: a later read could find the character
  // pasted before and save that as the person's text.
  if (!saved_) {
    savedText_ = clipboard_->readText();
    saved_ = true;
  }
  restoreTimer_.start();
  if (!clipboard_->offer(character)) return false;
  pressCtrlV_();
  return clipboard_->waitUntilRead(options_.readTimeout);
}

void ClipboardPaste::restore() {
  restoreTimer_.stop();
  if (!saved_) return;
  saved_ = false;
  if (savedText_) {
    clipboard_->offer(*savedText_);
  } else {
    clipboard_->release();
  }
  savedText_.reset();
}

}  // namespace korventa
