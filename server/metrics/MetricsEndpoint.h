#pragma once
// The metrics for a Prometheus scraper: plain HTTP on an address of its own (meant for a loopback or
// private address), GET or HEAD /metrics and nothing else. Bounded like the front door: a few
// connections at a time, a small request head, a short time to send it.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace korventa::server {

class MetricsEndpoint : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxConnections = 16;
  static constexpr int kMaxHeadBytes = 4096;
  static constexpr int kHeadTimeoutMs = 5000;

  explicit MetricsEndpoint(std::function<QByteArray()> render, QObject* parent = nullptr);
  ~MetricsEndpoint() override;

  bool listen(const QHostAddress& address, quint16 port);
  QString errorString() const;
  quint16 port() const;

 private:
  void take();
  void inspect(QTcpSocket* socket);
  void answer(QTcpSocket* socket, int status, const QByteArray& body, bool headOnly);

  std::function<QByteArray()> render_;
  std::unique_ptr<QTcpServer> server_;
  int open_ = 0;
};

}  // namespace korventa::server
