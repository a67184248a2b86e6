#pragma once
// Tells when a window's content comes on screen: once after each time the window is shown (visible
// false -> true), at its first exposure. Minimising and restoring a shown window does not count again,
// so a restore never restarts the connection to the server.

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <functional>

namespace korventa {

class ContentShownWatcher : public QObject {
  Q_OBJECT
 public:
  explicit ContentShownWatcher(QWindow* window);

  std::function<void()> onShown;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void checkExposure();

  QPointer<QWindow> window_;
  bool awaitingExposure_ = false;
};

}  // namespace korventa
