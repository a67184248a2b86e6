/*
 * Runs a TLS WebSocket endpoint on the loopback address for tests. Clients accepted by the
 * listening server are kept in a list, and their text messages pile up in one shared log that
 * restarts do not clear. The send and close calls pick their target from that list, newest first.
 * Everything is driven by signals, so the test has to run the event loop for connections and
 * messages to arrive.
 */
#include "tests/support/LoopbackSignalServer.h"

#include "tests/support/TestCertificates.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QSslConfiguration>

namespace korventa::test {

LoopbackSignalServer::LoopbackSignalServer(const TestCertificates& certificates, QObject* parent)
    : QObject(parent), certificates_(certificates) {}

LoopbackSignalServer::~LoopbackSignalServer() { stop(); }

// Builds a new server object on each call. port_ starts at 0, which lets the system choose a free
// port; the chosen one is stored, so a later call binds it again and clients find the server under
// the same host.
bool LoopbackSignalServer::listen() {
  server_ = std::make_unique<QWebSocketServer>(QStringLiteral("korventa-test"),
                                               QWebSocketServer::SecureMode);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificate(certificates_.certificate());
  tls.setPrivateKey(certificates_.key());
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // the server does not ask clients for certificates
  server_->setSslConfiguration(tls);
  QObject::connect(server_.get(), &QWebSocketServer::newConnection, this,
                   &LoopbackSignalServer::onNewConnection);
  if (!server_->listen(QHostAddress::LocalHost, port_)) return false;
  port_ = server_->serverPort();
  return true;
}

void LoopbackSignalServer::stop() {
  for (const auto& c : clients_) {
    // abort() drops the connection without a closing handshake. Entries may be null, as sockets
    // delete themselves after disconnecting.
    if (c) c->abort();
  }
  clients_.clear();
  if (server_) {
    server_->close();
    server_.reset();
  }
}

bool LoopbackSignalServer::restart() {
  stop();
  return listen();
}

QString LoopbackSignalServer::host() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

QUrl LoopbackSignalServer::url() const {
  return QUrl(QStringLiteral("wss://127.0.0.1:%1/korventa-support/ws").arg(port_));
}

void LoopbackSignalServer::onNewConnection() {
  while (server_ && server_->hasPendingConnections()) {
    QWebSocket* socket = server_->nextPendingConnection();
    // The socket starts as a child of the QWebSocketServer; without the new parent,
    // server_.reset() would delete it too.
    socket->setParent(this);
    ++connections_;
    lastPath_ = socket->requestUrl().path();
    clients_.append(socket);
    QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                     [this](const QString& text) { received_.append(text); });
    // Deletion waits for the event loop, so stop() can abort sockets while it walks the list.
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
  }
}

int LoopbackSignalServer::openClients() const {
  int n = 0;
  for (const auto& c : clients_) {
    if (c && c->state() == QAbstractSocket::ConnectedState) ++n;
  }
  return n;
}

void LoopbackSignalServer::sendText(const QString& text) {
  // With A and B connected and B closed since, the text goes to A. With no open client it is
  // dropped silently.
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    if (*it && (*it)->state() == QAbstractSocket::ConnectedState) {
      (*it)->sendTextMessage(text);
      return;
    }
  }
}

void LoopbackSignalServer::sendJson(const QJsonObject& message) {
  sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void LoopbackSignalServer::sendBinary(const QByteArray& data) {
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    if (*it && (*it)->state() == QAbstractSocket::ConnectedState) {
      (*it)->sendBinaryMessage(data);
      return;
    }
  }
}

void LoopbackSignalServer::closeClient() {
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    if (*it && (*it)->state() == QAbstractSocket::ConnectedState) {
      (*it)->close();
      return;
    }
  }
}

QList<QJsonObject> LoopbackSignalServer::receivedJson() const {
  QList<QJsonObject> out;
  for (const QString& text : received_) {
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    // Arrays and invalid JSON are skipped, so indexes can differ from those of received().
    if (doc.isObject()) out.append(doc.object());
  }
  return out;
}

}  // namespace korventa::test
