/*
 * Plays the desktop portal on a test's bus, with one virtual object serving the portal path and
 * the session and request paths below it. Incoming calls are handled on the object's own thread:
 * handleMessage records the call, then answers it as the scene dictates, and the session calls go
 * through respond, which sends a Response signal and then the reply. The recorded calls and the
 * session path are shared with the test's thread under one mutex. The scene is not locked and is
 * only read once the object is registered.
 */
#include "tests/wayland/FakePortal.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>

#include <sys/socket.h>
#include <unistd.h>

namespace korventa::test {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");

// The wire forms of Start's "streams" a(ua{sv}) and of its (ii) pairs.
struct WirePair {
  int first = 0;
  int second = 0;
};
struct WireStream {
  uint node = 0;
  QVariantMap properties;
};

}  // namespace
}  // namespace korventa::test

// Q_DECLARE_METATYPE has to stand at global scope, which is why the namespaces are closed here and
// opened again below.
Q_DECLARE_METATYPE(korventa::test::WirePair)
Q_DECLARE_METATYPE(korventa::test::WireStream)

namespace korventa::test {
namespace {

// The order of the members is the wire format: two ints inside one structure give the signature
// (ii).
QDBusArgument& operator<<(QDBusArgument& a, const WirePair& p) {
  a.beginStructure();
  a << p.first << p.second;
  a.endStructure();
  return a;
}
// This file only sends these types, but qDBusRegisterMetaType needs the reading operator as well
// as the writing one.
const QDBusArgument& operator>>(const QDBusArgument& a, WirePair& p) {
  a.beginStructure();
  a >> p.first >> p.second;
  a.endStructure();
  return a;
}
// A uint followed by a variant map gives (ua{sv}), one element of the "streams" array.
QDBusArgument& operator<<(QDBusArgument& a, const WireStream& s) {
  a.beginStructure();
  a << s.node << s.properties;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, WireStream& s) {
  a.beginStructure();
  a >> s.node >> s.properties;
  a.endStructure();
  return a;
}

// ":1.42" → "1_42", as the portal writes a sender into object paths.
QString senderPart(QString sender) {
  // Object path elements allow only letters, digits and underscores, so neither the colon nor the
  // dots of a unique bus name may stay.
  if (sender.startsWith(QLatin1Char(':'))) sender.remove(0, 1);
  return sender.replace(QLatin1Char('.'), QLatin1Char('_'));
}

}  // namespace

FakePortal::FakePortal(QDBusConnection bus, Scene scene) : bus_(std::move(bus)), scene_(std::move(scene)) {
  // The element types are registered before the list, because the list's D-Bus signature is built
  // from theirs.
  qDBusRegisterMetaType<WirePair>();
  qDBusRegisterMetaType<WireStream>();
  qDBusRegisterMetaType<QList<WireStream>>();
  // The object moves to its running thread before it appears on the bus, so even the first call is
  // handled there. SubPath also brings in calls to paths below kPath, such as Close on a session.
  // The service name is claimed only if the object could be registered.
  thread_.start();
  moveToThread(&thread_);
  registered_ = bus_.registerVirtualObject(kPath, this, QDBusConnection::SubPath) &&
                bus_.registerService(kService);
}

// The object leaves the bus first so that no new calls arrive, then the thread is stopped. The
// wait is needed because a QThread must not be destroyed while it runs.
FakePortal::~FakePortal() {
  bus_.unregisterService(kService);
  bus_.unregisterObject(kPath, QDBusConnection::UnregisterTree);
  thread_.quit();
  thread_.wait();
}

QList<FakePortal::Call> FakePortal::calls() const {
  QMutexLocker lock(&mutex_);
  return calls_;
}

QString FakePortal::sessionPath() const {
  QMutexLocker lock(&mutex_);
  return sessionPath_;
}

QStringList FakePortal::methods() const {
  QStringList names;
  for (const Call& call : calls()) names << call.method;
  return names;
}

// A map received over the bus arrives as a QDBusArgument that is not yet unpacked, hence the cast;
// a plain QVariant map is taken as it is. Calls without arguments are passed over, and an unknown
// method gives an empty map. This takes the mutex through calls(), so the caller must not hold it.
QVariantMap FakePortal::optionsOf(const QString& method) const {
  for (const Call& call : calls()) {
    if (call.method != method || call.arguments.isEmpty()) continue;
    const QVariant last = call.arguments.last();
    if (last.canConvert<QDBusArgument>()) return qdbus_cast<QVariantMap>(last.value<QDBusArgument>());
    return last.toMap();
  }
  return {};
}

QString FakePortal::introspect(const QString&) const { return {}; }

// Needs a CreateSession handled before, since the session path is empty until then.
void FakePortal::closeSession() {
  QDBusMessage closed =
      QDBusMessage::createSignal(sessionPath(), QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"));
  closed << QVariantMap();
  bus_.send(closed);
}

// Property reads are answered before the recording step, so they do not show up in calls() or
// methods(). Returning true tells QtDBus that the message was handled, so it sends no error of its
// own.
bool FakePortal::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  const QString method = message.member();
  if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
    connection.send(properties(message));
    return true;
  }
  {
    // Recorded before any answer, because respond and optionsOf read the options back from calls_,
    // and so that a call set to fail is listed too. The lock ends with this block: the mutex is
    // not recursive and optionsOf takes it again.
    QMutexLocker lock(&mutex_);
    calls_.append({message.interface(), method, message.arguments()});
  }
  if (method == scene_.failingCall) {
    connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.Failed"), QStringLiteral("failed")));
    return true;
  }
  if (method == QLatin1String("CreateSession")) {
    const QVariantMap options = optionsOf(method);
    // Sender ":1.42" with token "abc" gives /org/freedesktop/portal/desktop/session/1_42/abc.
    const QString path = kPath + QStringLiteral("/session/") + senderPart(message.service()) + QLatin1Char('/') +
                         options.value(QStringLiteral("session_handle_token")).toString();
    {
      // Stored before the Response goes out, so a test that has seen the session created can
      // already call closeSession.
      QMutexLocker lock(&mutex_);
      sessionPath_ = path;
    }
    respond(message, method, {{QStringLiteral("session_handle"), path}});
  } else if (method == QLatin1String("SelectDevices") || method == QLatin1String("SelectSources")) {
    respond(message, method, {});
  } else if (method == QLatin1String("Start")) {
    QVariantMap results{{QStringLiteral("devices"), scene_.grantedDevices}};
    QList<WireStream> streams;
    std::vector<Scene::Stream> shared = scene_.streams;
    // By default this is node 42 with 1920x1080 at 0,0. noStreams overrides both sources: the loop
    // then runs over nothing and "streams" is sent as an empty array.
    if (shared.empty()) shared.push_back({scene_.node, QRect(QPoint(0, 0), scene_.size)});
    for (const Scene::Stream& monitor : scene_.noStreams ? std::vector<Scene::Stream>{} : shared) {
      WireStream stream{monitor.node, {}};
      stream.properties.insert(QStringLiteral("size"),
                               QVariant::fromValue(WirePair{monitor.area.width(), monitor.area.height()}));
      stream.properties.insert(QStringLiteral("position"), QVariant::fromValue(WirePair{monitor.area.x(), monitor.area.y()}));
      // The unsigned literal matters, as it goes out as a D-Bus uint32; 1 is the monitor bit.
      stream.properties.insert(QStringLiteral("source_type"), 1u);
      streams << stream;
    }
    results.insert(QStringLiteral("streams"), QVariant::fromValue(streams));
    if (!scene_.restoreToken.isEmpty()) results.insert(QStringLiteral("restore_token"), scene_.restoreToken);
    respond(message, method, results);
  } else if (method == QLatin1String("OpenPipeWireRemote")) {
    // A socket whose other end is already closed: a connection that breaks at once, as a PipeWire that
    // went away does.
    int ends[2] = {-1, -1};
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    ::close(ends[1]);
    // QDBusUnixFileDescriptor keeps a duplicate of the descriptor, so the original is closed here
    // or it would leak.
    QDBusUnixFileDescriptor descriptor(ends[0]);
    ::close(ends[0]);
    connection.send(message.createReply(QVariant::fromValue(descriptor)));
  } else {
    // Session.Close and the Notify* calls answer with nothing, as the portal does (input calls fail
    // when the session has no such device).
    const bool input = method.startsWith(QLatin1String("Notify"));
    const bool pointer = method.contains(QLatin1String("Pointer"));
    // Pointer calls need bit 2, other Notify calls the keyboard bit 1. With grantedDevices 1, a
    // pointer call gives 1 & 2 = 0 and fails, while a keyboard call passes; the default 3 admits
    // both.
    const std::uint32_t needed = pointer ? 2 : 1;
    if (input && (scene_.grantedDevices & needed) == 0) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                               QStringLiteral("Session doesn't have access to a device")));
    } else {
      connection.send(message.createReply());
    }
  }
  return true;
}

void FakePortal::respond(const QDBusMessage& call, const QString& method, QVariantMap results) {
  const QVariantMap options = optionsOf(method);
  const QString requestPath = kPath + QStringLiteral("/request/") + senderPart(call.service()) + QLatin1Char('/') +
                              options.value(QStringLiteral("handle_token")).toString();
  // The Response goes out BEFORE the method's reply: a client that subscribes only after the reply
  // misses it, as it could with the real portal.
  const auto found = scene_.responses.find(method);
  const std::uint32_t response = found == scene_.responses.end() ? 0u : found->second;
  QDBusMessage signal =
      QDBusMessage::createSignal(requestPath, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
  // Results go out only with response 0; a cancelled or refused request carries an empty map.
  signal << response << (response == 0 ? results : QVariantMap());
  bus_.send(signal);
  // The reply names the same path the signal came from, which is how a client matches the two.
  bus_.send(call.createReply(QVariant::fromValue(QDBusObjectPath(requestPath))));
}

// Expects the arguments of Properties.Get, interface and then name. A missing argument reads as an
// empty string and ends in the error reply. A scene version of 0 hides the whole interface, as on
// a desktop without it.
QDBusMessage FakePortal::properties(const QDBusMessage& message) {
  const QString interface = message.arguments().value(0).toString();
  const QString name = message.arguments().value(1).toString();
  std::optional<std::uint32_t> value;
  if (interface == QLatin1String("org.freedesktop.portal.ScreenCast") && scene_.screenCastVersion > 0) {
    if (name == QLatin1String("version")) value = scene_.screenCastVersion;
    if (name == QLatin1String("AvailableSourceTypes")) value = 7;
    if (name == QLatin1String("AvailableCursorModes")) value = 7;
  }
  if (interface == QLatin1String("org.freedesktop.portal.RemoteDesktop") && scene_.remoteDesktopVersion > 0) {
    if (name == QLatin1String("version")) value = scene_.remoteDesktopVersion;
    if (name == QLatin1String("AvailableDeviceTypes")) value = scene_.deviceTypes;
  }
  if (!value) {
    return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                    QStringLiteral("No such interface or property"));
  }
  // Properties.Get returns a variant, so the number is wrapped in a QDBusVariant; a bare uint
  // would have the wrong signature.
  return message.createReply(QVariant::fromValue(QDBusVariant(*value)));
}

}  // namespace korventa::test
