#pragma once
// A WebSocket client of the signalling server for tests: trusts one CA file, records every JSON
// message it receives and waits for the next one of a given type.

#include "tests/support/EventLoop.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>
#include <QWebSocket>

#include <chrono>
#include <memory>
#include <optional>

namespace korventa::test {

class ServerTestClient {
 public:
  // `origin`, when given, is sent as the Origin of the upgrade, as a browser page would.
  ServerTestClient(const QString& caPath, const QUrl& url, const QString& origin = {})
      : ServerTestClient(caPath, QNetworkRequest(url), origin) {}
  // With the request's header fields (a login's Cookie).
  ServerTestClient(const QString& caPath, const QNetworkRequest& request, const QString& origin = {})
      : socket_(std::make_unique<QWebSocket>(origin)) {
    QFile f(caPath);
    f.open(QIODevice::ReadOnly);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromData(f.readAll(), QSsl::Pem));
    socket_->setSslConfiguration(tls);
    QObject::connect(socket_.get(), &QWebSocket::textMessageReceived, [this](const QString& text) {
      const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
      if (doc.isObject()) received_.append(doc.object());
    });
    QObject::connect(socket_.get(), &QWebSocket::disconnected, [this] { closed_ = true; });
    socket_->open(request);
  }

  bool waitOpen(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    // A connection that closes ends the wait early instead of using up the timeout; the state
    // check afterwards tells this from success.
    return waitUntil([this] { return socket_->state() == QAbstractSocket::ConnectedState || closed_; },
                     timeout) &&
           socket_->state() == QAbstractSocket::ConnectedState;
  }
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return waitUntil([this] { return closed_; }, timeout);
  }
  bool isOpen() const { return socket_->state() == QAbstractSocket::ConnectedState; }

  void send(const QJsonObject& message) {
    socket_->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
  }
  void sendText(const QString& text) { socket_->sendTextMessage(text); }
  void sendBinary(const QByteArray& data) { socket_->sendBinaryMessage(data); }
  void close() { socket_->close(); }

  // Takes the first not yet taken message of `type`, waiting for it if needed.
  std::optional<QJsonObject> next(const QString& type,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::optional<QJsonObject> found;
    waitUntil(
        [&] {
          // The condition also removes the message it finds, so it must not run again once it has
          // returned true. After a timeout found is still empty.
          for (qsizetype i = 0; i < received_.size(); ++i) {
            if (received_[i].value("type").toString() == type) {
              found = received_.takeAt(i);
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  // Messages received and not taken yet.
  const QList<QJsonObject>& pending() const { return received_; }
  void clear() { received_.clear(); }
  QWebSocket& socket() { return *socket_; }

 private:
  std::unique_ptr<QWebSocket> socket_;
  QList<QJsonObject> received_;
  bool closed_ = false;
};

}  // namespace korventa::test
