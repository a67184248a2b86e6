/*
 * Accepts connections, waits for a complete request head on each, sends one answer and closes. A
 * socket goes from take() to inspect(), which runs again as more bytes arrive, and then once to
 * answer(). The sockets are children of the endpoint and delete themselves on disconnecting, which
 * also lowers the count of open connections. The metrics text is rendered afresh for each accepted
 * request.
 */
#include "server/metrics/MetricsEndpoint.h"

#include "server/HttpRequestHead.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace korventa::server {
namespace {

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
  }
  return "Error";
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(std::function<QByteArray()> render, QObject* parent)
    : QObject(parent), render_(std::move(render)), server_(std::make_unique<QTcpServer>()) {
  connect(server_.get(), &QTcpServer::newConnection, this, &MetricsEndpoint::take);
  // A failed accept stops QTcpServer for good: try again shortly.
  connect(server_.get(), &QTcpServer::acceptError, this, [this] {
    QTimer::singleShot(250, this, [this] { server_->resumeAccepting(); });
  });
}

MetricsEndpoint::~MetricsEndpoint() = default;

bool MetricsEndpoint::listen(const QHostAddress& address, quint16 port) { return server_->listen(address, port); }
QString MetricsEndpoint::errorString() const { return server_->errorString(); }
quint16 MetricsEndpoint::port() const { return server_->serverPort(); }

void MetricsEndpoint::take() {
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    socket->setParent(this);
    if (open_ >= kMaxConnections) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    ++open_;
    // Connected only after the limit check, so a connection turned away above, which was never
    // counted, does not lower the count.
    connect(socket, &QObject::destroyed, this, [this] { --open_; });
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QIODevice::readyRead, this, [this, socket] { inspect(socket); });
    // The socket is the timer's context, so nothing fires once it is deleted. An answer does not
    // stop the timer: it limits the whole life of the connection, sending included.
    QTimer::singleShot(kHeadTimeoutMs, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
  }
}

void MetricsEndpoint::inspect(QTcpSocket* socket) {
  // Peeking leaves the bytes in the socket, so the next call sees the head from its start again,
  // however it was split on the way.
  const QByteArray peeked = socket->peek(kMaxHeadBytes + 4);
  const qsizetype end = peeked.indexOf("\r\n\r\n");
  if (end < 0) {
    if (peeked.size() > kMaxHeadBytes) answer(socket, 431, {}, false);
    return;
  }
  const auto head = parseHttpRequestHead(peeked.left(end + 4));
  if (!head) return answer(socket, 400, {}, false);
  // The path is checked before the method: a POST to /metrics gets 405, a POST to another path
  // 404.
  if (head->path() != "/metrics") return answer(socket, 404, "not found\n", false);
  if (head->method != "GET" && head->method != "HEAD") return answer(socket, 405, {}, false);
  answer(socket, 200, render_(), head->method == "HEAD");
}

void MetricsEndpoint::answer(QTcpSocket* socket, int status, const QByteArray& body, bool headOnly) {
  // Bytes arriving after the head must not start inspect() again, or a second answer would follow
  // the first.
  disconnect(socket, &QIODevice::readyRead, this, nullptr);
  socket->readAll();
  QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
  out += "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n";
  // For HEAD this is still the length of the body a GET would get, which is why the body is
  // rendered for both.
  out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (!headOnly) out += body;
  socket->write(out);
  // Closes only after the written bytes have gone out; the disconnected signal then deletes the
  // socket.
  socket->disconnectFromHost();
}

}  // namespace korventa::server
