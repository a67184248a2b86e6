#include "server/TlsFrontDoor.h"

#include "server/ProxyHeaderReader.h"
#include "server/ServerLog.h"

#include <QPointer>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace korventa::server {
namespace {
const char* const kInspectingProperty = "korventaInspecting";
// How long accepting rests after a failed accept (no file descriptor left, a connection gone before
// it was taken) before it tries again.
constexpr int kAcceptRetryMs = 250;
// A run of failed accepts is over when none failed for this long.
constexpr int kAcceptCalmMs = 2000;

// The socket of one client connection. Behind a load balancer its peer is the client the PROXY header
// named, so that every limit, log line and lockout sees the client and not the balancer.
class ClientSocket : public QSslSocket {
 public:
  using QSslSocket::QSslSocket;
  void setClient(const QHostAddress& address, quint16 port) {
    setPeerAddress(address);
    setPeerPort(port);
  }
};

// The peer of an accepted descriptor, IPv4 clients of a dual-stack listener as IPv4 addresses.
QHostAddress peerOf(qintptr descriptor) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(static_cast<int>(descriptor), reinterpret_cast<sockaddr*>(&peer), &size) != 0) return {};
  QHostAddress address(reinterpret_cast<const sockaddr*>(&peer));
  bool mapped = false;
  const quint32 v4 = address.toIPv4Address(&mapped);
  return mapped ? QHostAddress(v4) : address;
}

// Lives as a child of a connection's socket and reports when the socket is destroyed. A signal would not
// do: the WebSocket made from a socket drops every connection to the socket's signals when it closes.
class ReleaseOnDestruction : public QObject {
 public:
  ReleaseOnDestruction(QObject* socket, std::function<void()> release)
      : QObject(socket), release_(std::move(release)) {}
  ~ReleaseOnDestruction() override { release_(); }

 private:
  std::function<void()> release_;
};
}  // namespace

TlsFrontDoor::TlsFrontDoor(const QSslConfiguration& tls, FrontDoorLimits limits, QObject* parent)
    : QObject(parent),
      tls_(tls),
      limits_(limits),
      handshakes_(limits.maxHandshakes, limits.maxHandshakesPerAddress),
      heads_(limits.maxWaitingHeads, limits.maxWaitingHeadsPerAddress) {
  clock_.start();
  listener_.room = [this] { return handshakeRoom(); };
  listener_.onAccepted = [this](int descriptor) { accepted(descriptor); };
  // A failed accept pauses the listener; the door goes on after a short rest.
  listener_.onAcceptFailed = [this](int error) { pauseAccepting(error); };
  runOver_ = std::make_unique<QTimer>();
  runOver_->setInterval(kAcceptCalmMs / 2);
  connect(runOver_.get(), &QTimer::timeout, this, &TlsFrontDoor::endRunOfFailedAccepts);
  sweeper_ = std::make_unique<QTimer>();
  sweeper_->setSingleShot(true);
  connect(sweeper_.get(), &QTimer::timeout, this, [this] {
    sweepAt_ = -1;
    sweep();
  });
}

TlsFrontDoor::~TlsFrontDoor() { close(); }

bool TlsFrontDoor::listen(const QHostAddress& address, quint16 port) {
  return listener_.listen(address, port, limits_.listenBacklog, limits_.sharePort);
}

QString TlsFrontDoor::errorString() const { return listener_.errorString(); }
quint16 TlsFrontDoor::port() const { return listener_.port(); }
bool TlsFrontDoor::isListening() const { return listener_.isListening(); }
void TlsFrontDoor::close() { listener_.close(); }

void TlsFrontDoor::report(DoorEvent event, int times) {
  if (!onEvent) return;
  for (int i = 0; i < times; ++i) onEvent(event);
}

int TlsFrontDoor::handshakeRoom() {
  const int room = std::max(1, limits_.handshakesAtOnce) - handshakes_.size() - proxyHeaders_;
  if (room > 0) {
    waitingForRoom_ = false;
    return room;
  }
  if (!waitingForRoom_) {
    waitingForRoom_ = true;
    report(DoorEvent::acceptWaited);
    scheduleSweep();  // the oldest handshake may stall: it is looked at again then
  }
  return 0;
}

void TlsFrontDoor::sweep() {
  const qint64 now = clock_.elapsed();
  const QList<quintptr> lateHandshakes = handshakes_.takeBegunBy(now - limits_.handshakeTimeoutMs);
  const QList<quintptr> lateHeads = heads_.takeBegunBy(now - limits_.headTimeoutMs);
  dropAll(lateHandshakes, DoorEvent::timedOut);
  dropAll(lateHeads, DoorEvent::timedOut);
  bool freed = !lateHandshakes.isEmpty();
  if (waitingForRoom_) {
    // The handshakes at once are all taken and new connections wait: those that stopped moving go.
    const QList<quintptr> stalled = handshakes_.takeBegunBy(now - limits_.stalledHandshakeMs);
    dropAll(stalled, DoorEvent::stalled);
    freed = freed || !stalled.isEmpty();
  }
  if (freed) freedRoom();
  scheduleSweep();
}

void TlsFrontDoor::scheduleSweep() {
  qint64 due = -1;
  const auto earliest = [&due](std::optional<qint64> began, int after) {
    if (began && (due < 0 || *began + after < due)) due = *began + after;
  };
  earliest(handshakes_.oldestBegan(), limits_.handshakeTimeoutMs);
  earliest(heads_.oldestBegan(), limits_.headTimeoutMs);
  if (waitingForRoom_) earliest(handshakes_.oldestBegan(), limits_.stalledHandshakeMs);
  if (due < 0) {
    sweeper_->stop();
    sweepAt_ = -1;
    return;
  }
  // Connections join at the back, so a running sweeper is already early enough unless it waits longer.
  if (sweepAt_ >= 0 && sweepAt_ <= due) return;
  sweepAt_ = due;
  sweeper_->start(static_cast<int>(std::max<qint64>(0, due - clock_.elapsed()) + 1));
}

void TlsFrontDoor::release(const QString& address) {
  --total_;
  auto it = perAddress_.find(address);
  if (it != perAddress_.end() && --*it <= 0) perAddress_.erase(it);
}

void TlsFrontDoor::pauseAccepting(int error) {
  if (failedAccepts_++ == 0) {
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      qCWarning(lcServer, "accepting paused: no file descriptor left (%d connections open, %d in their handshake); "
               "trying again every %d ms",
               total_, handshakes_.size(), kAcceptRetryMs);
    } else {
      qCWarning(lcServer, "accepting paused: %s; trying again every %d ms", std::strerror(error), kAcceptRetryMs);
    }
    runOver_->start();
  }
  sinceFailedAccept_.start();
  QTimer::singleShot(kAcceptRetryMs, this, [this] { listener_.resume(); });
}

void TlsFrontDoor::endRunOfFailedAccepts() {
  if (sinceFailedAccept_.elapsed() < kAcceptCalmMs) return;
  runOver_->stop();
  qCInfo(lcServer, "accepting again (%d failed accepts)", failedAccepts_);
  failedAccepts_ = 0;
}

void TlsFrontDoor::accepted(qintptr descriptor) {
  if (fromProxy(descriptor)) readProxyHeader(descriptor);
  else startHandshake(descriptor);
}

bool TlsFrontDoor::fromProxy(qintptr descriptor) const {
  if (limits_.proxyFrom.isEmpty()) return false;
  const QHostAddress peer = peerOf(descriptor);
  return std::any_of(limits_.proxyFrom.begin(), limits_.proxyFrom.end(),
                     [&peer](const QPair<QHostAddress, int>& subnet) { return peer.isInSubnet(subnet); });
}

void TlsFrontDoor::readProxyHeader(qintptr descriptor) {
  // Balancers send the header at once; these wait only for it, a few at a time.
  if (proxyHeaders_ >= limits_.maxHandshakes) {
    ::close(static_cast<int>(descriptor));
    return;
  }
  ++proxyHeaders_;
  const QString balancer = peerOf(descriptor).toString();
  new ProxyHeaderReader(descriptor, limits_.handshakeTimeoutMs,
                        [this, balancer](ProxyHeaderReader& reader, const ProxyHeader& header) {
                          --proxyHeaders_;
                          reader.deleteLater();  // closes the descriptor unless it was released
                          if (header.status != ProxyHeader::Status::complete) {
                            freedRoom();
                            qCInfo(lcServer, "refusing a connection from the load balancer %s: %s",
                                   qPrintable(balancer), qPrintable(header.error));
                            return;
                          }
                          startHandshake(reader.release(), &header);
                        },
                        this);
}

void TlsFrontDoor::startHandshake(qintptr descriptor, const ProxyHeader* proxied) {
  auto* socket = new ClientSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    delete socket;  // closes the descriptor
    return;
  }
  if (proxied && proxied->client) socket->setClient(*proxied->client, proxied->clientPort);
  // Signalling messages are small and answered at once: none may wait for the previous one's ACK.
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  const QString address = socket->peerAddress().toString();
  const auto id = reinterpret_cast<quintptr>(socket);
  // Whatever way the socket goes, it leaves both queues (a socket handed to the WebSocket server has
  // left them already).
  new ReleaseOnDestruction(socket, [door = QPointer<TlsFrontDoor>(this), id] {
    if (!door) return;
    door->handshakes_.remove(id);
    door->heads_.remove(id);
  });
  dropAll(handshakes_.admit(id, address, clock_.elapsed()), DoorEvent::pushedOut);
  scheduleSweep();
  socket->setSslConfiguration(tls_);
  connect(socket, &QSslSocket::encrypted, this, [this, socket] {
    endHandshake(socket);
    takeEncrypted(socket);
  });
  // A handshake that fails, or a peer that goes before finishing it, gives its place back at once.
  connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] {
    if (socket->isEncrypted()) return;
    endHandshake(socket);
    socket->abort();
    socket->deleteLater();
  });
  connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
    if (socket->isEncrypted()) return;
    endHandshake(socket);
    socket->deleteLater();
  });
  socket->startServerEncryption();
}

void TlsFrontDoor::dropAll(const QList<quintptr>& sockets, DoorEvent why) {
  if (sockets.isEmpty()) return;
  report(why, static_cast<int>(sockets.size()));
  for (const quintptr id : sockets) {
    auto* socket = reinterpret_cast<QSslSocket*>(id);
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->setProperty(kInspectingProperty, false);
    socket->abort();
    socket->deleteLater();
  }
}

void TlsFrontDoor::endHandshake(QSslSocket* socket) {
  handshakes_.remove(reinterpret_cast<quintptr>(socket));
  QObject::disconnect(socket, &QSslSocket::encrypted, this, nullptr);
  QObject::disconnect(socket, &QAbstractSocket::errorOccurred, this, nullptr);
  QObject::disconnect(socket, &QAbstractSocket::disconnected, this, nullptr);
  freedRoom();
}

void TlsFrontDoor::freedRoom() {
  if (!waitingForRoom_) return;
  waitingForRoom_ = false;
  listener_.takeMore();  // waits again at once if there is still no room
}

void TlsFrontDoor::takeEncrypted(QSslSocket* socket) {
  const QString address = socket->peerAddress().toString();
  if (total_ >= limits_.maxConnections || perAddress_.value(address) >= limits_.maxPerAddress) {
    report(DoorEvent::overConnectionLimit);
    socket->abort();
    socket->deleteLater();
    return;
  }
  ++total_;
  ++perAddress_[address];
  // Counted until the socket object goes away, also after it was handed to the WebSocket server.
  new ReleaseOnDestruction(socket, [door = QPointer<TlsFrontDoor>(this), address] {
    if (door) door->release(address);
  });
  socket->setProperty(kInspectingProperty, true);
  connect(socket, &QAbstractSocket::disconnected, socket, [socket] {
    if (socket->property(kInspectingProperty).toBool()) socket->deleteLater();
  });
  connect(socket, &QIODevice::readyRead, this, [this, socket] { inspect(socket); });
  dropAll(heads_.admit(reinterpret_cast<quintptr>(socket), address, clock_.elapsed()), DoorEvent::pushedOut);
  scheduleSweep();
  if (socket->bytesAvailable() > 0) inspect(socket);
}

void TlsFrontDoor::inspect(QSslSocket* socket) {
  if (!socket->property(kInspectingProperty).toBool()) return;
  const QByteArray peeked = socket->peek(limits_.maxHeadBytes + 4 + limits_.maxBodyBytes);
  const qsizetype end = peeked.indexOf("\r\n\r\n");
  if (end < 0) {
    if (peeked.size() > limits_.maxHeadBytes) answer(socket, StaticFiles::error(431), false);
    return;
  }
  if (end > limits_.maxHeadBytes) {
    answer(socket, StaticFiles::error(431), false);
    return;
  }
  auto head = parseHttpRequestHead(peeked.left(end + 4));
  if (!head) {
    answer(socket, StaticFiles::error(400), false);
    return;
  }
  head->peerAddress = socket->peerAddress().toString();
  if (!head->isWebSocketUpgrade()) {
    const int bodyStatus = readBody(*head, peeked.mid(end + 4));
    if (bodyStatus < 0) return;  // more of the body to come
    if (bodyStatus > 0) {
      answer(socket, StaticFiles::error(bodyStatus), false);
      return;
    }
  }
  if (head->isWebSocketUpgrade()) {
    const int refusal = webSocketRefusal && onWebSocketUpgrade ? webSocketRefusal(*head) : 404;
    if (refusal != 0) {
      answer(socket, StaticFiles::error(refusal), false);
      return;
    }
    socket->setProperty(kInspectingProperty, false);
    heads_.remove(reinterpret_cast<quintptr>(socket));
    disconnect(socket, &QIODevice::readyRead, this, nullptr);  // the release on destruction stays
    socket->setParent(nullptr);  // the WebSocket server takes ownership
    onWebSocketUpgrade(socket);
    return;
  }
  const HttpResponse response =
      onHttpRequest ? onHttpRequest(*head) : StaticFiles::error(404);
  answer(socket, response, head->method == "HEAD");
}

int TlsFrontDoor::readBody(HttpRequestHead& head, const QByteArray& afterHead) const {
  // Bodies come whole and with their length: chunked ones are not read.
  if (!head.field("transfer-encoding").isEmpty()) return 411;
  const QByteArray length = head.field("content-length");
  if (length.isEmpty()) return 0;  // a request without either has no body
  bool ok = false;
  const qlonglong size = length.toLongLong(&ok);
  if (!ok || size < 0 || length.contains(',') || length.startsWith('+')) return 400;
  if (size > limits_.maxBodyBytes) return 413;
  if (afterHead.size() < size) return -1;
  head.body = afterHead.left(size);
  return 0;
}

void TlsFrontDoor::answer(QSslSocket* socket, const HttpResponse& response, bool headOnly) {
  socket->setProperty(kInspectingProperty, false);
  heads_.remove(reinterpret_cast<quintptr>(socket));
  disconnect(socket, &QIODevice::readyRead, this, nullptr);
  socket->readAll();
  socket->write(response.serialize(headOnly));
  connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
  socket->disconnectFromHost();  // sends what is buffered first
  // A client that never reads its answer is cut off at the head timeout's end.
  QTimer::singleShot(limits_.headTimeoutMs, socket, [socket] {
    socket->abort();
    socket->deleteLater();
  });
  if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
}

}  // namespace korventa::server
