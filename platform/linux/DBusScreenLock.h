#pragma once
// The screen lock as the desktop announces it on the session bus: GNOME Shell's lock screen
// (org.gnome.ScreenSaver on /org/gnome/ScreenSaver) and the freedesktop screen saver interface that KDE
// Plasma and others implement (org.freedesktop.ScreenSaver on /ScreenSaver). Both send ActiveChanged(b);
// the state at start is asked once. A desktop with neither never reports a lock.

#include "platform/ScreenLock.h"

#include <QDBusConnection>
#include <QObject>

namespace korventa {

class DBusScreenLock : public QObject, public ScreenLock {
  Q_OBJECT
 public:
  explicit DBusScreenLock(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  bool locked() const override { return locked_; }

 private slots:
  void activeChanged(bool active);

 private:
  void setLocked(bool locked);
  void askOnce(const QString& service, const QString& path, const QString& interface);

  QDBusConnection bus_;
  bool locked_ = false;
  bool heardSignal_ = false;  // an answer to the first question must not undo a signal that came first
};

}  // namespace korventa
