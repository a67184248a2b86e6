#pragma once
// A desktop portal for tests, on a bus of the test's own: it implements the calls of a remote-desktop
// session the way xdg-desktop-portal does (Request objects answered by a Response signal, a Session
// object with Closed), answers as the scene says and records every call it receives. It answers on a
// thread of its own, as the real portal is another process: calls that wait for their answer work.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QThread>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <map>
#include <vector>

namespace korventa::test {

class FakePortal : public QDBusVirtualObject {
 public:
  // How the portal answers. Responses: 0 success, 1 the person cancelled, 2 refused.
  struct Scene {
    std::uint32_t screenCastVersion = 4;
    std::uint32_t remoteDesktopVersion = 1;
    std::uint32_t deviceTypes = 7;
    std::map<QString, std::uint32_t> responses;  // by method name; absent: success
    QString failingCall;                         // this method answers with a D-Bus error
    std::uint32_t grantedDevices = 3;            // what Start reports
    std::uint32_t node = 42;
    QSize size{1920, 1080};
    bool noStreams = false;
    // Several shared monitors, in the order Start lists them; when empty, the one stream above at 0,0.
    struct Stream {
      std::uint32_t node = 0;
      QRect area;  // position and size in the layout
    };
    std::vector<Stream> streams;
    QString restoreToken;                        // handed out by Start when set
  };

  struct Call {
    QString interface;
    QString method;
    QVariantList arguments;
  };

  FakePortal(QDBusConnection bus, Scene scene);
  ~FakePortal() override;

  bool registered() const { return registered_; }
  QList<Call> calls() const;
  QStringList methods() const;
  // The options (last a{sv} argument) of the first call of `method`.
  QVariantMap optionsOf(const QString& method) const;
  // Ends the running session from the desktop's side (Session::Closed).
  void closeSession();
  QString sessionPath() const;

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  void respond(const QDBusMessage& call, const QString& method, QVariantMap results);
  QDBusMessage properties(const QDBusMessage& message);

  QDBusConnection bus_;
  Scene scene_;
  bool registered_ = false;
  mutable QMutex mutex_;  // calls_ and sessionPath_: the portal answers on a thread of its own
  QList<Call> calls_;
  QThread thread_;
  QString sessionPath_;
};

}  // namespace korventa::test
