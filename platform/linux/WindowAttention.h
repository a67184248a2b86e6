#pragma once
// Attention through the agent's window: the urgency hint (the window manager flags the window until it
// is activated) and raising and activating the window. The application hands in its window once it
// exists; before that, and after the window is gone, both calls do nothing.

#include "platform/Attention.h"

#include <QPointer>
#include <QWindow>

namespace korventa {

class WindowAttention : public Attention {
 public:
  void setWindow(QWindow* window) { window_ = window; }
  QWindow* window() const { return window_; }

  void requestUserAttention() override;
  void activateApplication() override;

 private:
  QPointer<QWindow> window_;
};

}  // namespace korventa
