/*
 * Runs a dbus-daemon on a configuration written into a temporary directory and takes the bus
 * address from its standard output. The constructor does all of this and leaves any failure in
 * `error_`, so callers check that before they connect. Connections are remembered by name so that
 * they can be dropped before the daemon ends.
 */
#include "tests/wayland/PrivateBus.h"

#include <QFile>

namespace korventa::test {

PrivateBus::PrivateBus() {
  const QString config = dir_.filePath(QStringLiteral("bus.conf"));
  QFile file(config);
  if (!file.open(QIODevice::WriteOnly)) {
    error_ = QStringLiteral("cannot write the bus configuration");
    return;
  }
  // No service directories: nothing on this bus is started on demand, so a missing fake stays missing.
  file.write(QStringLiteral(
                 "<busconfig><type>session</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                 .arg(dir_.filePath(QStringLiteral("bus")))
                 .toUtf8());
  file.close();
  daemon_.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address")});
  if (!daemon_.waitForStarted(5000)) {
    error_ = QStringLiteral("dbus-daemon did not start: ") + daemon_.errorString();
    return;
  }
  // Waits for a whole line, giving up when 5 seconds pass without new output or the daemon exits.
  // If nothing was printed, `address_` stays empty.
  while (!daemon_.canReadLine() && daemon_.waitForReadyRead(5000)) {
  }
  address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  if (address_.isEmpty()) error_ = QStringLiteral("dbus-daemon printed no address");
}

PrivateBus::~PrivateBus() {
  // Qt keeps a named connection open until it is disconnected by name, even when every
  // QDBusConnection copy is gone.
  for (const QString& name : connections_) QDBusConnection::disconnectFromBus(name);
  daemon_.terminate();
  if (!daemon_.waitForFinished(3000)) {
    daemon_.kill();
    daemon_.waitForFinished(3000);
  }
}

QDBusConnection PrivateBus::connect(const QString& name) const {
  connections_.append(name);
  return QDBusConnection::connectToBus(address_, name);
}

}  // namespace korventa::test
