#pragma once
// The clipboard through Qt's QClipboard (the Clipboard mode): the X11 CLIPBOARD selection or the Wayland
// data device, whichever platform the application runs on. Needs a QGuiApplication.
//
// On Wayland a client is told about the selection only while one of its windows has keyboard focus, so
// there the person's copies reach the agent when they focus its window.

#include "platform/Clipboard.h"

#include <QMetaObject>

namespace korventa {

class QtClipboard final : public Clipboard {
 public:
  QtClipboard();
  ~QtClipboard() override;
  QtClipboard(const QtClipboard&) = delete;
  QtClipboard& operator=(const QtClipboard&) = delete;

  std::optional<QString> text() override;
  void setText(const QString& text) override;

 private:
  QMetaObject::Connection changed_;
};

}  // namespace korventa
