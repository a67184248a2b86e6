#include "platform/linux/DBusScreenLock.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace korventa {
namespace {

struct LockInterface {
  const char* service;  // who answers GetActive
  const char* path;
  const char* interface;
};

// GNOME Shell exports its lock screen under the name org.gnome.Shell.ScreenShield; a GNOME session also
// has org.gnome.ScreenSaver for it.
constexpr LockInterface kInterfaces[] = {
    {"org.gnome.Shell.ScreenShield", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"},
};

}  // namespace

DBusScreenLock::DBusScreenLock(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  for (const LockInterface& lock : kInterfaces) {
    // From whoever sends it: the owner of the lock screen is not known before it locks.
    bus_.connect(QString(), QLatin1String(lock.path), QLatin1String(lock.interface), QStringLiteral("ActiveChanged"),
                 this, SLOT(activeChanged(bool)));
    askOnce(QLatin1String(lock.service), QLatin1String(lock.path), QLatin1String(lock.interface));
  }
}

void DBusScreenLock::askOnce(const QString& service, const QString& path, const QString& interface) {
  const QDBusMessage question = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetActive"));
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(question, 5000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
    watcher->deleteLater();
    const QDBusPendingReply<bool> reply = *watcher;
    // No such service is the usual answer on most desktops: the screen is not locked as far as we know.
    if (reply.isError() || heardSignal_ || !reply.value()) return;
    setLocked(true);
  });
}

void DBusScreenLock::activeChanged(bool active) {
  heardSignal_ = true;
  setLocked(active);
}

void DBusScreenLock::setLocked(bool locked) {
  if (locked == locked_) return;
  locked_ = locked;
  if (onLockedChanged) onLockedChanged(locked_);
}

}  // namespace korventa
