/*
 * Reports one exposure per showing through a single flag: becoming visible sets it, and the first
 * check that finds the window exposed clears it and calls onShown.
 */
#include "app/ContentShownWatcher.h"

#include <QEvent>

namespace korventa {

ContentShownWatcher::ContentShownWatcher(QWindow* window) : QObject(window), window_(window) {
  // A window that is already visible sends no visibleChanged, so the flag starts from its present
  // state.
  awaitingExposure_ = window->isVisible();
  connect(window, &QWindow::visibleChanged, this, [this](bool visible) {
    awaitingExposure_ = visible;
    checkExposure();
  });
  window->installEventFilter(this);
  checkExposure();
}

bool ContentShownWatcher::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Expose) {
    // Let the window handle the exposure first, then report: the content is on screen after it.
    QPointer<ContentShownWatcher> self(this);
    QMetaObject::invokeMethod(
        this, [self] { if (self) self->checkExposure(); }, Qt::QueuedConnection);
  }
  return QObject::eventFilter(watched, event);
}

void ContentShownWatcher::checkExposure() {
  if (!awaitingExposure_ || !window_ || !window_->isExposed()) return;
  // Cleared before the callback, so a check reached from within onShown does not report twice.
  awaitingExposure_ = false;
  if (onShown) onShown();
}

}  // namespace korventa
