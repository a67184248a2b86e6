/*
 * Acts on the window through a QPointer, which turns null when the window is destroyed, hence the
 * check in each method.
 */
#include "platform/linux/WindowAttention.h"

namespace korventa {

void WindowAttention::requestUserAttention() {
  // 0: until the window is activated.
  if (window_) window_->alert(0);
}

void WindowAttention::activateApplication() {
  if (!window_) return;
  if (window_->windowStates() & Qt::WindowMinimized) window_->showNormal();
  window_->raise();
  window_->requestActivate();
}

}  // namespace korventa
