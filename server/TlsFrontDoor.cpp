#include "server/TlsFrontDoor.h"

#include <QPointer>
#include <QSslSocket>
#include <QTimer>

namespace korventa::server {
namespace {
const char* const kInspectingProperty = "korventaInspecting";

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
    : QObject(parent), server_(std::make_unique<QSslServer>()), limits_(limits) {
  server_->setSslConfiguration(tls);
  server_->setHandshakeTimeout(limits_.headTimeoutMs);
  // QSslServer queues a connection only once its handshake is done, and announces that with
  // pendingConnectionAvailable (newConnection fires earlier, while nothing is pending yet).
  connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, &TlsFrontDoor::takePending);
}

TlsFrontDoor::~TlsFrontDoor() { close(); }

bool TlsFrontDoor::listen(const QHostAddress& address, quint16 port) {
  return server_->listen(address, port);
}

QString TlsFrontDoor::errorString() const { return server_->errorString(); }
quint16 TlsFrontDoor::port() const { return server_->serverPort(); }
void TlsFrontDoor::close() { server_->close(); }

void TlsFrontDoor::release(const QString& address) {
  --total_;
  auto it = perAddress_.find(address);
  if (it != perAddress_.end() && --*it <= 0) perAddress_.erase(it);
}

void TlsFrontDoor::takePending() {
  while (server_->hasPendingConnections()) {
    auto* socket = qobject_cast<QSslSocket*>(server_->nextPendingConnection());
    if (!socket) continue;
    const QString address = socket->peerAddress().toString();
    if (total_ >= limits_.maxConnections || perAddress_.value(address) >= limits_.maxPerAddress) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    ++total_;
    ++perAddress_[address];
    // Counted until the socket object goes away, also after it was handed to the WebSocket server.
    new ReleaseOnDestruction(socket, [door = QPointer<TlsFrontDoor>(this), address] {
      if (door) door->release(address);
    });
    socket->setParent(this);  // dies with the front door while it is still being inspected
    socket->setProperty(kInspectingProperty, true);
    connect(socket, &QAbstractSocket::disconnected, socket, [socket] {
      if (socket->property(kInspectingProperty).toBool()) socket->deleteLater();
    });
    connect(socket, &QIODevice::readyRead, this, [this, socket] { inspect(socket); });
    auto* timer = new QTimer(socket);
    timer->setObjectName(QStringLiteral("headTimer"));
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [socket] {
      if (socket->property(kInspectingProperty).toBool()) {
        socket->abort();
        socket->deleteLater();
      }
    });
    timer->start(limits_.headTimeoutMs);
    if (socket->bytesAvailable() > 0) inspect(socket);
  }
}

void TlsFrontDoor::inspect(QSslSocket* socket) {
  if (!socket->property(kInspectingProperty).toBool()) return;
  const QByteArray peeked = socket->peek(limits_.maxHeadBytes + 4);
  const qsizetype end = peeked.indexOf("\r\n\r\n");
  if (end < 0) {
    if (peeked.size() > limits_.maxHeadBytes) answer(socket, StaticFiles::error(431), false);
    return;
  }
  const auto head = parseHttpRequestHead(peeked.left(end + 4));
  if (!head) {
    answer(socket, StaticFiles::error(400), false);
    return;
  }
  if (head->isWebSocketUpgrade()) {
    if (!acceptsWebSocketPath || !acceptsWebSocketPath(head->path()) || !onWebSocketUpgrade) {
      answer(socket, StaticFiles::error(404), false);
      return;
    }
    socket->setProperty(kInspectingProperty, false);
    disconnect(socket, &QIODevice::readyRead, this, nullptr);  // the release on destruction stays
    delete socket->findChild<QTimer*>(QStringLiteral("headTimer"), Qt::FindDirectChildrenOnly);
    socket->setParent(nullptr);  // the WebSocket server takes ownership
    onWebSocketUpgrade(socket);
    return;
  }
  const HttpResponse response =
      onHttpRequest ? onHttpRequest(*head) : StaticFiles::error(404);
  answer(socket, response, head->method == "HEAD");
}

void TlsFrontDoor::answer(QSslSocket* socket, const HttpResponse& response, bool headOnly) {
  socket->setProperty(kInspectingProperty, false);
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
