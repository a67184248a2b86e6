#pragma once
// A D-Bus daemon of the test's own (a private bus in a temporary directory), stopped with the object.

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace korventa::test {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();

  // Empty when the daemon did not start (the reason is in `error`).
  QString address() const { return address_; }
  QString error() const { return error_; }
  // A new connection to the bus under `name` (each name is its own client with its own unique name).
  QDBusConnection connect(const QString& name) const;

 private:
  QTemporaryDir dir_;
  QProcess daemon_;
  QString address_;
  QString error_;
  mutable QStringList connections_;
};

}  // namespace korventa::test
