#pragma once
// The one window of the agent: loads the QML window (SupportWindow.qml with SupportView) on a session
// object, keeps it 420 x 520 and fixed, and tells when its content comes on screen. The session is not
// owned: the application keeps it for the whole run.

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QString>

#include <functional>
#include <memory>

namespace korventa {

class ContentShownWatcher;

class SupportWindow : public QObject {
  Q_OBJECT
 public:
  static constexpr int kWidth = 420;
  static constexpr int kHeight = 520;

  // Loads the window, hidden. `session` is any object with the session's properties and operations.
  explicit SupportWindow(QObject* session);
  ~SupportWindow() override;

  // False when the QML failed to load; `errorString()` says why.
  bool isLoaded() const { return window_ != nullptr; }
  QString errorString() const { return error_; }

  QQuickWindow* window() const { return window_.get(); }
  QQmlEngine& engine() { return *engine_; }

  void show();

  // Runs each time the window's content comes on screen (after every show, not after a restore).
  std::function<void()> onContentShown;

 private:
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  QPointer<ContentShownWatcher> watcher_;
  QString error_;
};

}  // namespace korventa
