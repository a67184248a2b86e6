#pragma once
// A real WebSocket server over TLS on 127.0.0.1 for tests: it records what clients send and lets the
// test send, close and restart. It speaks no protocol of its own.

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>

namespace korventa::test {

class TestCertificates;

class LoopbackSignalServer : public QObject {
  Q_OBJECT
 public:
  explicit LoopbackSignalServer(const TestCertificates& certificates, QObject* parent = nullptr);
  ~LoopbackSignalServer() override;

  // Listens on 127.0.0.1; the first call picks a free port, later calls reuse it. Returns success.
  bool listen();
  // Stops listening and closes every connection (as a server going away would).
  void stop();
  // stop(), then listen() again on the same port.
  bool restart();

  quint16 port() const { return port_; }
  // The host setting that points the agent at this server ("127.0.0.1:<port>").
  QString host() const;
  // wss://127.0.0.1:<port>/korventa-support/ws
  QUrl url() const;

  // Sends text to the most recently connected client that is still open.
  void sendText(const QString& text);
  void sendJson(const QJsonObject& message);
  void sendBinary(const QByteArray& data);
  // Closes the most recent client connection from the server side.
  void closeClient();

  int connectionCount() const { return connections_; }
  int openClients() const;
  QStringList received() const { return received_; }  // every text message, in order
  QList<QJsonObject> receivedJson() const;               // the ones that parse as JSON objects
  QString requestPath() const { return lastPath_; }
  void clearReceived() { received_.clear(); }

 private:
  void onNewConnection();

  std::unique_ptr<QWebSocketServer> server_;
  const TestCertificates& certificates_;
  QList<QPointer<QWebSocket>> clients_;
  QStringList received_;
  QString lastPath_;
  quint16 port_ = 0;
  int connections_ = 0;
};

}  // namespace korventa::test
